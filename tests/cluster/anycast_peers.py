# The peers of tests/cluster/anycast.sh, each run in a namespace of its own:
#   upstream HOST PORT              answers every query as the tests' upstream does (A 192.0.2.1)
#   answers HOST PORT LOG           notes every datagram that reaches it in LOG, one hex line each
#   send HOST PORT PREFIX COUNT RATE
#                                   COUNT distinct queries PREFIX-N.load.test, each from a socket
#                                   (so a source port) of its own, RATE a second at most
#   check LOG FROM PREFIX COUNT SECONDS
#                                   waits up to SECONDS until LOG, from its line FROM on (counted
#                                   from 0), holds an answer to each of those queries, then one
#                                   deadline more for late extras, and says whether each got
#                                   exactly one, under its own ID, and no time-out came
# Both peers keep a large receive buffer: a burst must not be dropped by a peer that the
# scheduler holds up, since the test counts every datagram. They end by themselves after five
# minutes.
import os, socket, struct, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peers import answer_to, bound_to, question_end  # noqa: E402

RELAY_DEADLINE = 1.0  # seconds after its query by which the relay sends a datagram for it


def roomy(sock):
    sock.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE: past rmem_max as root
    return sock


def upstream(host, port):
    sock = roomy(bound_to(host, int(port)))
    sock.settimeout(300)
    end = time.monotonic() + 300
    while time.monotonic() < end:
        query, source = sock.recvfrom(65535)
        sock.sendto(answer_to(query), source)


def answers(host, port, log):
    sock = roomy(bound_to(host, int(port)))
    end = time.monotonic() + 300
    with open(log, "a") as f:
        while time.monotonic() < end:
            sock.settimeout(max(0.1, end - time.monotonic()))
            try:
                f.write(sock.recvfrom(65535)[0].hex() + "\n")
            except socket.timeout:
                break
            f.flush()


def wire_name(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"


def query(prefix, n):
    return (struct.pack("!HHHHHH", n & 0xFFFF, 0x0100, 1, 0, 0, 0)
            + wire_name(f"{prefix}-{n}.load.test") + struct.pack("!HH", 1, 1))


def send(host, port, prefix, count, rate):
    count, rate = int(count), float(rate)
    start = time.monotonic()
    for n in range(count):
        ahead = start + n / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(query(prefix, n), (host, int(port)))


def tally(log, first, prefix):
    """For each query of `prefix` answered from line `first` on, the IDs of its answers; and the
    empty datagrams among those lines."""
    seen, empty = {}, 0
    wanted = f"{prefix}-".encode()
    with open(log) as f:
        for number, line in enumerate(f):
            if number < first:
                continue
            msg = bytes.fromhex(line.strip())
            if len(msg) < 12:
                empty += 1
                continue
            end = question_end(msg)
            labels, p = [], 12
            while p < end - 5:
                labels.append(msg[p + 1:p + 1 + msg[p]])
                p += 1 + msg[p]
            if labels and labels[0].startswith(wanted) and labels[0][len(wanted):].isdigit():
                seen.setdefault(int(labels[0][len(wanted):]), []).append(
                    struct.unpack("!H", msg[:2])[0])
    return seen, empty


def check(log, first, prefix, count, seconds):
    first, count = int(first), int(count)
    deadline = time.monotonic() + float(seconds)
    while len(tally(log, first, prefix)[0]) < count and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(RELAY_DEADLINE + 0.1)
    seen, empty = tally(log, first, prefix)
    missing = [n for n in range(count) if n not in seen]
    twice = [n for n, ids in seen.items() if len(ids) > 1]
    wrong_id = [n for n, ids in seen.items() if any(i != n & 0xFFFF for i in ids)]
    problems = []
    if missing:
        problems.append(f"{len(missing)} of {count} queries got no answer (first {missing[:5]})")
    if twice:
        problems.append(f"{len(twice)} queries got more than one answer (first {twice[:5]})")
    if wrong_id:
        problems.append(f"{len(wrong_id)} answers carry another ID (first {wrong_id[:5]})")
    if empty:
        problems.append(f"{empty} empty datagrams reached the answer endpoint (time-outs)")
    if problems:
        print(f"{prefix}: " + "; ".join(problems))
        return 1
    print(f"{prefix}: each of {count} queries ended in exactly one answer")
    return 0


if __name__ == "__main__":
    verbs = {"upstream": upstream, "answers": answers, "send": send, "check": check}
    sys.exit(verbs[sys.argv[1]](*sys.argv[2:]) or 0)
