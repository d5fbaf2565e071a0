#!/usr/bin/env python3
"""Demo peers for the relay, on loopback: an upstream that answers every A query with
192.0.2.1, and an answer endpoint that prints each answer it receives."""
import socket
import struct
import sys
import threading


def question_end(msg):
    p = 12
    while p < len(msg) and msg[p] != 0:
        p += 1 + msg[p]
    return p + 5  # zero byte, type, class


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
        end = question_end(query)
        qtype = struct.unpack("!H", query[end - 4:end - 2])[0] if end <= len(query) else 0
        header = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if qtype == 1 else 0, 0, 0)
        answer = header + query[12:end]
        if qtype == 1:
            answer += struct.pack("!HHHLH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("192.0.2.1")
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
