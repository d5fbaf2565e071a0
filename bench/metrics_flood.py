#!/usr/bin/env python3
"""Scrapes of the real executable's metrics endpoint, and its DNS answers' latency, while one
address floods the endpoint with connections.

The flood keeps --connections connections open from --flood-source (127.0.0.1), opening a new
one 50 ms after the endpoint closed one, as a persistent attacker would (at most 20 a second
for each place, so that the machine's other work keeps its ports and its processor):

  idle       connections that send nothing
  slowloris  connections that send a head's start, then a byte each 200 ms, never its end

Meanwhile a scrape from --scrape-source (127.0.0.2, another address of the machine) every half
second, each given 10 s, and a DNS query every 100 ms to an upstream that answers at once. It
prints how many scrapes came back and how fast, and the queries' latency to the answer endpoint,
before and during the flood. It exits 1 when a scrape during the flood did not come back within
--scrape-limit seconds.

Bounded: the flood lasts --seconds (at most 60), every wait has a deadline, and what it starts it
ends by PID. Only loopback addresses, on ports the system picks.

  python3 bench/metrics_flood.py build/linux/vellomir idle --connections 64
"""
import argparse, os, select, socket, statistics, struct, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory import question_end, query, start_relay, wire_name  # noqa: E402


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Peers:
    """An upstream that answers every query with one A record at once, and the answer endpoint,
    which notes when each answer arrived by its ID."""

    def __init__(self):
        self.upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.upstream.bind(("127.0.0.1", 0))
        self.answers = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.answers.bind(("127.0.0.1", 0))
        self.arrived = {}
        self.lock = threading.Lock()
        self.stop = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stop:
            ready, _, _ = select.select([self.upstream, self.answers], [], [], 0.1)
            for s in ready:
                data, source = s.recvfrom(65535)
                if s is self.answers:
                    if len(data) >= 2:
                        with self.lock:
                            self.arrived[struct.unpack("!H", data[:2])[0]] = time.monotonic()
                    continue
                end = question_end(data)
                answer = (data[:2] + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0) + data[12:end]
                          + struct.pack("!HHHLH", 0xC00C, 1, 1, 60, 4) + bytes([192, 0, 2, 1]))
                s.sendto(answer, source)


class Flood:
    """--connections connections from one address, each opened again 50 ms after it closed."""

    HEAD_START = b"GET /metrics HTTP/1.1\r\nX-Slow: "
    REOPEN_AFTER = 0.05

    def __init__(self, port, source, count, slowloris):
        self.port, self.source, self.slowloris = port, source, slowloris
        self.socks = [None] * count
        self.reopen_at = {}  # place: when it is opened again
        self.opened = 0
        self.closed_by_endpoint = 0
        self.stop = False
        for i in range(count):
            self.open(i)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((self.source, 0))
        try:
            s.connect((("127.0.0.1"), self.port))
        except BlockingIOError:
            pass
        self.socks[i] = [s, False]  # the socket, whether its head's start went out
        self.opened += 1

    def run(self):
        next_byte = time.monotonic()
        while not self.stop:
            now = time.monotonic()
            for i, when in list(self.reopen_at.items()):
                if when <= now:
                    del self.reopen_at[i]
                    self.open(i)
            socks = [p[0] for p in self.socks if p is not None]
            readable, writable, _ = select.select(socks, socks if self.slowloris else [], [], 0.01)
            for i, place in enumerate(self.socks):
                if place is None:
                    continue
                s, started = place
                if s in readable:
                    try:
                        gone = s.recv(4096) == b""
                    except (ConnectionError, OSError):
                        gone = True
                    if gone:
                        s.close()
                        self.closed_by_endpoint += 1
                        self.socks[i] = None
                        self.reopen_at[i] = time.monotonic() + self.REOPEN_AFTER
                        continue
                if self.slowloris and not started and s in writable:
                    try:
                        s.send(self.HEAD_START)
                        self.socks[i][1] = True
                    except (BlockingIOError, ConnectionError, OSError):
                        pass
            if self.slowloris and time.monotonic() >= next_byte:
                next_byte = time.monotonic() + 0.2
                for s, started in (p for p in self.socks if p is not None):
                    if started:
                        try:
                            s.send(b"a")
                        except (BlockingIOError, ConnectionError, OSError):
                            pass

    def end(self):
        self.stop = True
        self.thread.join(5)
        for place in self.socks:
            if place is not None:
                place[0].close()


def scrape(port, source, timeout):
    """Seconds until a whole 200 answer was read and the connection closed; None otherwise."""
    began = time.monotonic()
    deadline = began + timeout
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        got = b""
        while time.monotonic() < deadline:
            s.settimeout(max(0.001, deadline - time.monotonic()))
            part = s.recv(65536)
            if not part:
                break
            got += part
        else:
            return None
        s.close()
    except (OSError, socket.timeout):
        return None
    return time.monotonic() - began if got.startswith(b"HTTP/1.1 200 OK") else None


def scrapes(port, source, seconds, timeout):
    """A scrape each half second for `seconds`, one after the other: the times (None: failed)."""
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        began = time.monotonic()
        times.append(scrape(port, source, timeout))
        time.sleep(max(0, 0.5 - (time.monotonic() - began)))
    return times


def queries(peers, listen, seconds, first_id):
    """A query each 100 ms for `seconds`: the latency of each in ms (None: no answer in 2 s)."""
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = {}
    end = time.monotonic() + seconds
    qid = first_id
    while time.monotonic() < end:
        qid = (qid + 1) & 0xFFFF
        sent[qid] = time.monotonic()
        client.sendto(query(qid, wire_name([b"q%d" % qid, b"example"]), 1), ("127.0.0.1", listen))
        time.sleep(0.1)
    time.sleep(2)
    with peers.lock:
        return [(peers.arrived[q] - t) * 1000 if q in peers.arrived else None
                for q, t in sent.items()]


def summary(values, unit):
    done = sorted(v for v in values if v is not None)
    if not done:
        return f"{len(values)} sent, none came back"
    return (f"{len(done)}/{len(values)} came back; median {statistics.median(done):.2f} {unit}, "
            f"max {done[-1]:.2f} {unit}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("exe")
    ap.add_argument("mode", choices=["idle", "slowloris"])
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--flood-source", default="127.0.0.1")
    ap.add_argument("--scrape-source", default="127.0.0.2")
    ap.add_argument("--scrape-timeout", type=float, default=10)
    ap.add_argument("--scrape-limit", type=float, default=1)
    args = ap.parse_args()
    seconds = min(args.seconds, 60)
    count = min(args.connections, 1000)

    peers = Peers()
    metrics_port = free_tcp_port()
    with tempfile.TemporaryDirectory() as work:
        relay, listen, _ = start_relay(os.path.abspath(args.exe), work, peers,
                                       {"MetricsListen": f"127.0.0.1:{metrics_port}"})
        flood = None
        try:
            quiet_scrapes = scrapes(metrics_port, args.scrape_source, 2, args.scrape_timeout)
            quiet_queries = queries(peers, listen, 2, 0x1000)
            flood = Flood(metrics_port, args.flood_source, count, args.mode == "slowloris")
            time.sleep(0.2)  # the flood's connections made and taken
            held = []
            threading.Thread(target=lambda: held.extend(
                queries(peers, listen, seconds, 0x8000)), daemon=True).start()
            flood_scrapes = scrapes(metrics_port, args.scrape_source, seconds, args.scrape_timeout)
            time.sleep(2.5)  # the queries' last answers
            flood.end()
            print(f"{args.mode}: {count} connections from {args.flood_source} for {seconds:.0f} s "
                  f"({flood.opened} opened, {flood.closed_by_endpoint} closed by the endpoint); "
                  f"scrapes from {args.scrape_source}, {args.scrape_timeout:.0f} s each")
            ms = lambda ts: [t * 1000 if t is not None else None for t in ts]
            print("  scrapes before the flood: ", summary(ms(quiet_scrapes), "ms"))
            print("  scrapes during the flood: ", summary(ms(flood_scrapes), "ms"))
            print("  DNS answers before:       ", summary(quiet_queries, "ms"))
            print("  DNS answers during:       ", summary(held, "ms"))
            limit = args.scrape_limit * 1000
            return 0 if all(t is not None and t <= limit for t in ms(flood_scrapes)) else 1
        finally:
            if flood and not flood.stop:
                flood.end()
            peers.stop = True
            relay.terminate()
            try:
                relay.wait(10)
            except Exception:
                relay.kill()
                relay.wait()


if __name__ == "__main__":
    sys.exit(main())
