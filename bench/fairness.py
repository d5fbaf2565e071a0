#!/usr/bin/env python3
"""A light client beside a flood, on loopback: how many of its answers reach the answer endpoint.

Usage:
  bench/fairness.py [--vellomir PATH] [--flooders N] [--seconds S] [--rate R]
                    [--setting KEY=VALUE ...]

The relay runs from PATH (default build/release/vellomir, else build/linux/vellomir) with its
settings in a folder of its own (VELLOMIR_ROOT), listening on 127.0.0.1. N flooding clients
(default 16), each a loopback address of its own (127.0.1.1 and up), send distinct names, R a
second together (--rate, default 90,000: more than the table's 65,536 places a second, and
less than the relay reads), for S seconds (default 4); the upstream never answers them, so each holds its
place for the whole second of its deadline. The honest client, 127.0.0.200, asks 100 names a
second, which the upstream answers 20 ms later. The script prints how many honest queries were
sent and how many got their upstream's answer, and the relay's counters from its metrics page.

Everything runs on 127.0.0.0/8, on ports the system picks; every loop is bounded in time, and
the relay is stopped by its PID at the end.
"""
import argparse
import heapq
import multiprocessing
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def query(qid, name):
    wire = b"".join(bytes([len(label)]) + label for label in name.encode().split(b".")) + b"\0"
    return struct.pack(">HHHHHH", qid & 0xFFFF, 0x0100, 1, 0, 0, 0) + wire + b"\0\1\0\1"


def flood(port, flooders, seconds, rate, counter):
    sockets = []
    for n in range(flooders):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.%d.%d" % (1 + n // 250, 1 + n % 250), 0))
        s.setblocking(False)
        sockets.append(s)
    start = time.monotonic()
    end = start + seconds
    sent = 0
    while time.monotonic() < end:
        ahead = sent / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
        for _ in range(64):
            try:
                sockets[sent % flooders].sendto(query(sent, "f%d.flood" % sent), ("127.0.0.1", port))
            except BlockingIOError:
                pass
            sent += 1
    counter.value = sent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vellomir")
    parser.add_argument("--flooders", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=4)
    parser.add_argument("--rate", type=float, default=90000)
    parser.add_argument("--setting", action="append", default=[])
    args = parser.parse_args()
    vellomir = args.vellomir
    if not vellomir:
        for candidate in ("build/release/vellomir", "build/linux/vellomir"):
            if os.access(os.path.join(REPO, candidate), os.X_OK):
                vellomir = os.path.join(REPO, candidate)
                break
    if not vellomir:
        sys.exit("fairness.py: no relay binary; build it or give --vellomir")

    upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    upstream.bind(("127.0.0.1", 0))
    upstream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    answers = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    answers.bind(("127.0.0.1", 0))
    answers.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    honest = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    honest.bind(("127.0.0.200", 0))
    listen = free_port()
    metrics = free_tcp_port()

    root = tempfile.mkdtemp(prefix="vellomir-fairness.")
    install = os.path.join(root, "opt", "vellomir") + "/"
    key = os.path.join(root, "etc/registry/HKEY_LOCAL_MACHINE/Software/Kestrune/Vellomir")
    os.makedirs(install)
    os.makedirs(key)
    with open(os.path.join(key, "RootPath.REG_SZ"), "wb") as f:
        f.write(b'"' + install.encode() + b'"\0')
    settings = [
        "[Options]", "ListenIP=127.0.0.1", "ListenPort=%d" % listen,
        "ForwardDNSQueryToHost=127.0.0.1", "ForwardDNSQueryToPort=%d" % upstream.getsockname()[1],
        "SendDNSResponseToHost=127.0.0.1", "SendDNSResponseToPort=%d" % answers.getsockname()[1],
        "DiscardLogSize=0", "MetricsListen=127.0.0.1:%d" % metrics,
    ] + args.setting
    with open(os.path.join(install, "Vellomir.ini"), "w") as f:
        f.write("\r\n".join(settings) + "\r\n")
    relay = subprocess.Popen([vellomir], env=dict(os.environ, VELLOMIR_ROOT=root),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics, timeout=1).read()
                break
            except OSError:
                time.sleep(0.05)

        counter = multiprocessing.Value("q", 0)
        flooder = multiprocessing.Process(target=flood,
                                          args=(listen, args.flooders, args.seconds, args.rate, counter))
        flooder.start()
        time.sleep(1.0)  # the flood fills the table first
        due = []
        sent = got = empty = 0
        start = time.monotonic()
        next_honest = start
        end = start + args.seconds - 1.0
        while True:
            now = time.monotonic()
            if now >= end + 1.5 and not due:
                break
            if now >= end + 3:
                break
            if now < end and now >= next_honest:
                honest.sendto(query(sent, "honest%d.example" % sent), ("127.0.0.1", listen))
                sent += 1
                next_honest += 0.01
            while due and due[0][0] <= now:
                _, answer, to = heapq.heappop(due)
                upstream.sendto(answer, to)
            wait = min([next_honest - now] + ([due[0][0] - now] if due else []) + [0.01])
            ready, _, _ = select.select([upstream, answers], [], [], max(wait, 0))
            for s in ready:
                for _ in range(256):
                    try:
                        data, sender = s.recvfrom(65535, socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        break
                    if s is upstream:
                        if len(data) > 13 and data[13:19] == b"honest":
                            answer = data[:2] + bytes([data[2] | 0x80, data[3] | 0x80]) + data[4:]
                            heapq.heappush(due, (time.monotonic() + 0.02, answer, sender))
                    elif data:
                        got += 1
                    else:
                        empty += 1
        flooder.join(10)
        page = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics, timeout=2).read()
    finally:
        relay.send_signal(signal.SIGTERM)
        try:
            relay.wait(5)
        except subprocess.TimeoutExpired:
            relay.kill()
    print("flooders %d, flood queries sent %d, settings %s" % (args.flooders, counter.value,
                                                                 " ".join(args.setting) or "-"))
    print("honest queries sent %d, answered by their upstream's answer %d" % (sent, got))
    for line in page.decode().splitlines():
        if line.startswith(("vellomir_queries_total", "vellomir_table_full_total",
                            "vellomir_evicted_total", "vellomir_client_full_total",
                            "vellomir_timeouts_total")):
            print("  " + line)


if __name__ == "__main__":
    main()
