#!/usr/bin/env python3
"""What a TCP upstream that streams messages which are not its answer costs the real executable,
measured over loopback.

The upstream answers every query over UDP cut short (TC set, no record), and over TCP on the
same port: a query for a name starting with "stream" gets an endless run of 14-byte messages
under another ID (until the stream's end, or until the relay closes the connection), any other
query its whole answer of 3,000 bytes. Two runs of the relay:

  stream  one streaming exchange at the start (and, with --hostile-every, a new one that often),
          honest queries at --honest (0.5, 2.0, 3.5 and 5.0 s): how many of them reached the
          answer endpoint cut rather than whole, and the relay's CPU over the stream
  stop    the same stream for --stop-stream seconds, SIGTERM --stop-after seconds into it: the
          time from the signal to the process's exit

Bounded: the streams end at their time, every wait has a deadline, what it starts it ends by
PID. Only 127.0.0.1, on ports the system picks.

  python3 bench/tcpstream.py build/linux/vellomir
  python3 bench/tcpstream.py build/linux/vellomir --hostile-every 0.5
"""
import argparse, os, select, signal, socket, struct, subprocess, sys, tempfile, threading, time

WHOLE_SIZE = 3000


def free_udp_and_tcp_port():
    """A port of 127.0.0.1 bound for both UDP and TCP (the sockets are returned bound)."""
    for _ in range(20):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            tcp.bind(("127.0.0.1", udp.getsockname()[1]))
            tcp.listen(128)
            return udp, tcp
        except OSError:
            udp.close()
            tcp.close()
    sys.exit("no port free for both UDP and TCP")


def wire_name(text):
    return b"".join(bytes([len(l)]) + l for l in text.encode().split(b".")) + b"\0"


def query(qid, name):
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire_name(name) + struct.pack("!HH", 1, 1)


def question_end(msg):
    p = 12
    while p < len(msg) and msg[p] != 0:
        p += 1 + msg[p]
    return p + 5


def first_label(msg):
    return msg[13:13 + msg[12]] if len(msg) > 12 else b""


def cut_answer(q):
    return q[:2] + struct.pack("!HHHHH", 0x8380, 1, 0, 0, 0) + q[12:question_end(q)]


def whole_answer(q):
    """An answer of WHOLE_SIZE bytes: the question and one TXT record of 255-byte strings."""
    head = q[:2] + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0) + q[12:question_end(q)]
    room = WHOLE_SIZE - len(head) - 12
    strings = b""
    while room - len(strings) >= 256:
        strings += b"\xff" + b"t" * 255
    rest = room - len(strings)
    if rest > 0:
        strings += bytes([rest - 1]) + b"t" * (rest - 1)
    return head + struct.pack("!HHHLH", 0xC00C, 16, 1, 60, len(strings)) + strings


class Upstream:
    """UDP cut answers and TCP exchanges on one port; streams until `stream_end`."""

    def __init__(self):
        self.udp, self.tcp = free_udp_and_tcp_port()
        self.port = self.udp.getsockname()[1]
        self.stream_end = 0.0
        self.stop = False
        self.streams = 0
        threading.Thread(target=self.serve_udp, daemon=True).start()
        threading.Thread(target=self.serve_tcp, daemon=True).start()

    def serve_udp(self):
        while not self.stop:
            ready, _, _ = select.select([self.udp], [], [], 0.1)
            if ready:
                data, source = self.udp.recvfrom(65535)
                if len(data) > 12:
                    self.udp.sendto(cut_answer(data), source)

    def serve_tcp(self):
        while not self.stop:
            ready, _, _ = select.select([self.tcp], [], [], 0.1)
            if ready:
                c, _ = self.tcp.accept()
                threading.Thread(target=self.exchange, args=(c,), daemon=True).start()

    def exchange(self, c):
        try:
            c.settimeout(2)
            got = b""
            while len(got) < 2 or len(got) < 2 + (got[0] << 8 | got[1]):
                more = c.recv(4096)
                if not more:
                    return
                got += more
            q = got[2:2 + (got[0] << 8 | got[1])]
            if first_label(q).startswith(b"stream"):
                self.streams += 1
                wrong = struct.pack("!H", (q[0] << 8 | q[1]) ^ 1) + struct.pack("!HHHHH", 0x8180, 0, 0, 0, 0)
                burst = (struct.pack("!H", len(wrong)) + wrong) * 50000
                c.settimeout(0.2)
                while time.monotonic() < self.stream_end and not self.stop:
                    try:
                        c.sendall(burst)
                    except socket.timeout:
                        pass
            else:
                a = whole_answer(q)
                c.sendall(struct.pack("!H", len(a)) + a)
        except OSError:
            pass  # the relay closed or reset it
        finally:
            c.close()


class AnswerEndpoint:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.got = {}  # ID -> (size, TC set)
        self.stop = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stop:
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if ready:
                data, _ = self.sock.recvfrom(65535)
                if len(data) >= 12:
                    self.got[data[0] << 8 | data[1]] = (len(data), bool(data[2] & 0x02))


def start_relay(exe, work, upstream, answers):
    machine = os.path.join(work, "machine")
    install = os.path.join(machine, "opt/vellomir/")
    key = os.path.join(machine, "etc/registry/HKEY_LOCAL_MACHINE/Software/Kestrune/Vellomir")
    os.makedirs(install, exist_ok=True)
    os.makedirs(key, exist_ok=True)
    with open(os.path.join(key, "RootPath.REG_SZ"), "wb") as f:
        f.write(b'"' + install.encode() + b'"\0')
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        listen = s.getsockname()[1]
    settings = {
        "ListenIP": "127.0.0.1", "ListenPort": listen,
        "ForwardDNSQueryToHost": "127.0.0.1", "ForwardDNSQueryToPort": upstream.port,
        "SendDNSResponseToHost": "127.0.0.1", "SendDNSResponseToPort": answers.port,
    }
    with open(os.path.join(install, "Vellomir.ini"), "w") as f:
        f.write("[Options]\r\n" + "".join(f"{k}={v}\r\n" for k, v in settings.items()))
    notify_path = os.path.join(work, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    env = {"VELLOMIR_ROOT": machine, "LC_ALL": "C", "PATH": "/usr/bin:/bin",
           "NOTIFY_SOCKET": notify_path}
    relay = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    notify.settimeout(10)
    try:
        while b"READY=1" not in notify.recv(4096):
            pass
    except socket.timeout:
        relay.kill()
        relay.wait()
        sys.exit("the relay did not get ready")
    return relay, listen


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def end(relay, timeout=15):
    """Stops the relay; the seconds from SIGTERM to its exit (None: killed after `timeout`)."""
    signalled = time.monotonic()
    relay.send_signal(signal.SIGTERM)
    try:
        relay.wait(timeout)
        return time.monotonic() - signalled
    except subprocess.TimeoutExpired:
        relay.kill()
        relay.wait()
        return None


def run(exe, stream_seconds, hostile_every, at_times, stop_after=None):
    upstream, answers = Upstream(), AnswerEndpoint()
    with tempfile.TemporaryDirectory() as work:
        relay, listen = start_relay(exe, work, upstream, answers)
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            t0 = time.monotonic()
            upstream.stream_end = t0 + stream_seconds
            cpu0 = cpu_seconds(relay.pid)
            # The events of the run in order: streaming queries, honest ones, the signal.
            events = [(0.0, "stream", 0)]
            if hostile_every > 0:
                n = 1
                while n * hostile_every < stream_seconds - 1:
                    events.append((n * hostile_every, "stream", n))
                    n += 1
            events += [(t, "honest", i) for i, t in enumerate(at_times)]
            if stop_after is not None:
                events.append((stop_after, "stop", 0))
            events.sort()
            exit_seconds = None
            for at, kind, n in events:
                delay = t0 + at - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                if kind == "stream":
                    client.sendto(query(0x5000 + n, f"stream{n}.example"), ("127.0.0.1", listen))
                elif kind == "honest":
                    client.sendto(query(0x6000 + n, f"honest{n}.example"), ("127.0.0.1", listen))
                else:
                    exit_seconds = end(relay)
                    break
            if stop_after is not None:
                return {"exit_seconds": exit_seconds, "streams": upstream.streams}
            left = t0 + stream_seconds - time.monotonic()
            if left > 0:
                time.sleep(left)
            cpu = (cpu_seconds(relay.pid) - cpu0) / (time.monotonic() - t0)
            time.sleep(1.5)  # every honest query has its answer or its cut answer by now
            outcome = []
            for i in range(len(at_times)):
                got = answers.got.get(0x6000 + i)
                outcome.append("none" if got is None else "cut" if got[1] else "whole")
            return {"outcome": outcome, "cpu": cpu, "streams": upstream.streams}
        finally:
            upstream.stop = answers.stop = True
            upstream.stream_end = 0
            if relay.poll() is None:
                end(relay)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("exe")
    ap.add_argument("--stream", type=float, default=6.0, help="seconds the stream lasts")
    ap.add_argument("--honest", default="0.5,2.0,3.5,5.0", help="when honest queries go")
    ap.add_argument("--hostile-every", type=float, default=0.0,
                    help="seconds between new streaming exchanges (0: one only)")
    ap.add_argument("--stop-stream", type=float, default=12.0)
    ap.add_argument("--stop-after", type=float, default=2.0)
    args = ap.parse_args()
    exe = os.path.abspath(args.exe)
    at_times = [float(t) for t in args.honest.split(",")]

    r = run(exe, min(args.stream, 30), args.hostile_every, at_times)
    cut = r["outcome"].count("cut") + r["outcome"].count("none")
    print(f"stream of {args.stream:g} s ({r['streams']} streaming exchanges): honest refetches at "
          f"{args.honest} s: {', '.join(r['outcome'])}; {cut} of {len(at_times)} cut; "
          f"relay CPU {100 * r['cpu']:.0f} % of one core over the stream")
    s = run(exe, min(args.stop_stream, 30), args.hostile_every, [], stop_after=args.stop_after)
    took = "not within 15 s (killed)" if s["exit_seconds"] is None else f"{s['exit_seconds']:.2f} s"
    print(f"stream of {args.stop_stream:g} s, SIGTERM {args.stop_after:g} s into it: exit after {took}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
