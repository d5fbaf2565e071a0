#!/usr/bin/env python3
"""The relay's resident size under the loads that could pin memory, measured on the real
executable over loopback.

  long-names  distinct queries with names of 2,000 to 8,000 bytes, against a silent upstream
  junk        8,192-byte datagrams of random bytes (QR clear), against a silent upstream
  big-answers distinct names against an upstream that answers each with 65,000 bytes, under a
              cache of DiscardLogSize=100000 and the DiscardLogBytes given

Each mode prints the resident size (VmRSS) before the load, its peak and what is left once
every query has timed out, and for big-answers how many of the names asked again were hits. It
exits 1 when what is left grew by more than --limit-mb (long-names, junk), or when the cache grew
the resident size past DiscardLogBytes plus its stated slack (big-answers).

Bounded: every load sends --count datagrams at --rate at most, every wait has a deadline, and
what it starts it ends by PID. Only 127.0.0.1, on ports the system picks.

  python3 bench/memory.py build/linux/vellomir long-names --count 60000
  python3 bench/memory.py build/linux/vellomir big-answers --count 3000 --budget 33554432
"""
import argparse, os, random, select, signal, socket, struct, subprocess, sys, tempfile, threading
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wire_name(labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"


def query(qid, name, qtype=16):
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + name + struct.pack("!HH", qtype, 1)


def long_name(number, size):
    """A distinct name of about `size` bytes in wire form, in 63-byte labels."""
    head = b"n%d" % number
    labels = [head]
    left = size - len(head) - 2
    while left > 1:
        n = min(63, left - 1)
        labels.append(b"x" * n)
        left -= n + 1
    return wire_name(labels)


def question_end(msg):
    p = 12
    while p < len(msg) and msg[p] != 0:
        p += 1 + msg[p]
    return p + 5


def big_answer(q, size):
    """An answer of `size` bytes to `q`: its question and one TXT record of 255-byte strings."""
    end = question_end(q)
    head = q[:2] + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0) + q[12:end]
    room = size - len(head) - 12
    strings = b""
    while room - len(strings) >= 256:
        strings += b"\xff" + b"t" * 255
    rest = room - len(strings)
    if rest > 0:
        strings += bytes([rest - 1]) + b"t" * (rest - 1)
    return head + struct.pack("!HHHLH", 0xC00C, 16, 1, 60, len(strings)) + strings


class Peers:
    """The upstream (silent, or answering with big answers) and the answer endpoint."""

    def __init__(self, answer_size):
        self.upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.upstream.bind(("127.0.0.1", 0))
        self.answers = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.answers.bind(("127.0.0.1", 0))
        self.answers.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.answer_size = answer_size
        self.received = 0
        self.stop = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        socks = [self.answers] + ([self.upstream] if self.answer_size else [])
        while not self.stop:
            ready, _, _ = select.select(socks, [], [], 0.1)
            for s in ready:
                data, source = s.recvfrom(65535)
                if s is self.answers:
                    self.received += 1
                else:
                    s.sendto(big_answer(data, self.answer_size), source)


def start_relay(exe, work, peers, extra):
    machine = os.path.join(work, "machine")
    install = os.path.join(machine, "opt/vellomir/")
    key = os.path.join(machine, "etc/registry/HKEY_LOCAL_MACHINE/Software/Kestrune/Vellomir")
    os.makedirs(install, exist_ok=True)
    os.makedirs(key, exist_ok=True)
    with open(os.path.join(key, "RootPath.REG_SZ"), "wb") as f:
        f.write(b'"' + install.encode() + b'"\0')
    listen = free_port()
    settings = {
        "ListenIP": "127.0.0.1", "ListenPort": listen,
        "ForwardDNSQueryToHost": "127.0.0.1",
        "ForwardDNSQueryToPort": peers.upstream.getsockname()[1],
        "SendDNSResponseToHost": "127.0.0.1",
        "SendDNSResponseToPort": peers.answers.getsockname()[1],
        "DiscardLogCleanSeconds": 100000,
    }
    settings.update(extra)
    with open(os.path.join(install, "Vellomir.ini"), "w") as f:
        f.write("[Options]\r\n" + "".join(f"{k}={v}\r\n" for k, v in settings.items()))
    notify_path = os.path.join(work, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    env = {"VELLOMIR_ROOT": machine, "LC_ALL": "C", "PATH": "/usr/bin:/bin",
           "NOTIFY_SOCKET": notify_path}
    err = open(os.path.join(work, "relay.stderr"), "wb")
    relay = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
    notify.settimeout(10)
    try:
        while b"READY=1" not in notify.recv(4096):
            pass
    except socket.timeout:
        relay.kill()
        sys.exit("the relay did not get ready: " + open(err.name).read())
    return relay, listen, err.name


def counters(relay, stderr_path):
    before = open(stderr_path).read().count("queries=")
    relay.send_signal(signal.SIGUSR1)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        lines = [l for l in open(stderr_path).read().splitlines() if "queries=" in l]
        if len(lines) > before:
            return dict(p.split("=") for p in lines[-1].split(": ", 1)[1].split())
        time.sleep(0.05)
    return {}


def send_paced(sock, port, datagrams, rate, sample):
    """Sends every datagram at `rate` a second at most; calls `sample()` every 0.1 s."""
    start = time.monotonic()
    next_sample = start
    for i, d in enumerate(datagrams):
        due = start + i / rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        if now >= next_sample:
            sample()
            next_sample = now + 0.1
        sock.sendto(d, ("127.0.0.1", port))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("exe")
    ap.add_argument("mode", choices=["long-names", "junk", "big-answers"])
    ap.add_argument("--count", type=int, default=30000)
    ap.add_argument("--rate", type=float, default=20000)
    ap.add_argument("--limit-mb", type=float, default=50)
    ap.add_argument("--budget", type=int, default=32 << 20, help="DiscardLogBytes (big-answers)")
    ap.add_argument("--answer-size", type=int, default=65000)
    args = ap.parse_args()
    rng = random.Random(18)
    count = min(args.count, 200000)

    big = args.mode == "big-answers"
    peers = Peers(args.answer_size if big else 0)
    extra = {"DiscardLogSize": 100000, "DiscardLogBytes": args.budget} if big else {}
    with tempfile.TemporaryDirectory() as work:
        relay, listen, stderr_path = start_relay(os.path.abspath(args.exe), work, peers, extra)
        try:
            client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
            time.sleep(0.5)
            start_kb = resident_kb(relay.pid)
            peak = [start_kb]
            sample = lambda: peak.__setitem__(0, max(peak[0], resident_kb(relay.pid)))
            if args.mode == "long-names":
                data = (query(i & 0xFFFF, long_name(i, 2000 + (i * 7919) % 6000))
                        for i in range(count))
            elif args.mode == "junk":
                data = (bytes([rng.randrange(256), rng.randrange(256), 0x01, 0x00])
                        + rng.randbytes(8188) for _ in range(count))
            else:
                data = (query(i & 0xFFFF, wire_name([b"big%d" % i, b"test"])) for i in range(count))
            began = time.monotonic()
            send_paced(client, listen, data, args.rate, sample)
            sent_seconds = time.monotonic() - began
            # Every query has its answer or its empty datagram a second after it came.
            settle = time.monotonic() + 2.5
            while time.monotonic() < settle:
                sample()
                time.sleep(0.1)
            end_kb = resident_kb(relay.pid)
            c = counters(relay, stderr_path)
            print(f"{args.mode}: {count} datagrams in {sent_seconds:.1f} s; resident "
                  f"{start_kb / 1024:.1f} MiB before, {peak[0] / 1024:.1f} MiB peak, "
                  f"{end_kb / 1024:.1f} MiB after (+{(end_kb - start_kb) / 1024:.1f} MiB)")
            print("counters:", " ".join(f"{k}={c.get(k, '?')}" for k in
                                        ("queries", "forwarded", "answered", "timeouts",
                                         "table-full", "hits")))
            if not big:
                return 0 if end_kb - start_kb <= args.limit_mb * 1000 else 1
            # The names asked again: the newest are still in the cache, the oldest left it.
            hits0 = int(c.get("hits", 0))
            again = min(count, 200)
            for i in range(count - again, count):
                client.sendto(query(i & 0xFFFF, wire_name([b"big%d" % i, b"test"])),
                              ("127.0.0.1", listen))
                time.sleep(0.002)
            time.sleep(1.5)
            c = counters(relay, stderr_path)
            hits = int(c.get("hits", 0)) - hits0
            grown = (peak[0] - start_kb) * 1024
            # The cache's stated worst case, 1.08 times the budget and three blocks of 1 MiB,
            # and 4 MiB for the rest of the relay's buffers as they warm up.
            allowed = args.budget * 108 // 100 + (3 << 20) + (4 << 20)
            print(f"big-answers: {count} answers of {args.answer_size} bytes "
                  f"({count * args.answer_size / 2**20:.0f} MiB), DiscardLogBytes={args.budget} "
                  f"({args.budget / 2**20:.0f} MiB); resident grew {grown / 2**20:.1f} MiB at "
                  f"the peak (allowed {allowed / 2**20:.1f}); the last {again} names again: "
                  f"{hits} hits")
            return 0 if grown <= allowed else 1
        finally:
            peers.stop = True
            relay.send_signal(signal.SIGTERM)
            try:
                relay.wait(10)
            except subprocess.TimeoutExpired:
                relay.kill()
                relay.wait()


if __name__ == "__main__":
    sys.exit(main())
