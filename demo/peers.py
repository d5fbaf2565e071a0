#!/usr/bin/env python3
"""Demo peers for the relay, on loopback: an upstream that answers every A query with
192.0.2.1, and an answer endpoint that prints each answer it receives."""
import os
import socket
import sys
import threading

# The answers are those of the end-to-end tests' upstream, but for a type other than A with no
# record; the demo runs from the source tree, where that file always is.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from peers import answer_to  # noqa: E402


def name_of(msg):
    labels, p = [], 12
    while p < len(msg) and msg[p] != 0:
        labels.append(msg[p + 1:p + 1 + msg[p]].decode("ascii", "replace"))
        p += 1 + msg[p]
    return ".".join(labels)


def upstream(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    while True:
        query, source = s.recvfrom(65535)
        if len(query) < 12:
            continue
        answer = answer_to(query, every_type=False)
        s.sendto(answer, source)


def answers(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    while True:
        msg, _ = s.recvfrom(65535)
        if not msg:
            print("answer endpoint: empty datagram (no answer in time)", flush=True)
            continue
        txid = msg[0:2].hex() if len(msg) >= 2 else "-"
        print(f"answer endpoint: {len(msg)} bytes, id {txid}, {name_of(msg)}", flush=True)


if __name__ == "__main__":
    up, ans = int(sys.argv[1]), int(sys.argv[2])
    threading.Thread(target=upstream, args=(up,), daemon=True).start()
    answers(ans)
