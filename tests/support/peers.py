# The Linux peers of the end-to-end tests: an upstream that answers every A query with
# 192.0.2.1 (and BADVERS to an EDNS version other than 0) and notes each query in UPSTREAM_LOG, and the answer endpoint that notes each
# datagram it gets in ANSWER_LOG, both as hex lines. A query for a name starting "away." closes
# the upstream's port for 1.5 s (noted in STATE_LOG). The answer's TTL is 60, but N for a name
# whose first label is "ttl" and the decimal digits of N ("ttl3.example.test": 3). A name starting
# "flaky." is answered with TTL 1 the first time it is asked and with SERVFAIL every time after,
# so that its answer expires at once and the upstream then fails it. They end by themselves
# after five minutes. Both bind HOST, 127.0.0.1 unless given (an IPv6 address such as ::1 binds
# an IPv6 socket). The demo's peers (demo/peers.py) answer with question_end and answer_to, and
# bind with bound_to, from here. A name whose first label is "large" is answered over UDP cut
# short (TC set, no record); given TCP_LOG, the upstream also listens over TCP on its port
# (noted "listening" in STATE_LOG), reads one query per connection in RFC 1035 framing (a
# two-byte length first), notes it in TCP_LOG and answers it with the whole answer, 2,984 bytes
# for "large.example.test": eleven TXT records of 255 bytes each. Without TCP_LOG nothing
# listens there (the port is held bound), so that a TCP connection to the port is refused.
#
#
# Another program may send to their ports too: a test of another run on the same machine that
# sends to a port it once had. So the upstream takes only queries (12 bytes or more, QR clear)
# from HOST, and the answer endpoint only datagrams from HOST that are answers (12 bytes or more,
# QR set) or that come from a socket an answer came from before (the relay's answer socket, whose
# time-outs are empty datagrams). Anything else is left out and noted in STATE_LOG as a
# "stranger" line.
#
# Usage: python3 peers.py UPSTREAM_PORT ANSWER_PORT UPSTREAM_LOG ANSWER_LOG STATE_LOG [HOST [TCP_LOG]]
import socket, struct, sys, threading, time

def question_end(msg):
    """Where the one question of `msg` ends: after its name, type and class."""
    p = 12
    while p < len(msg) and msg[p] != 0:
        p += 1 + msg[p]
    return p + 5

def answer_to(query, every_type=True, ttl=60):
    """The upstream's answer to `query`: its ID and question, QR, RD and RA set, and one address
    record 192.0.2.1 with `ttl`, or no record for a type other than A unless `every_type`."""
    end = question_end(query)
    qtype = struct.unpack("!H", query[end - 4:end - 2])[0] if end <= len(query) else 0
    record = every_type or qtype == 1
    answer = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if record else 0, 0, 0) + query[12:end]
    if record:
        answer += struct.pack("!HHHLH", 0xC00C, 1, 1, ttl, 4) + socket.inet_aton("192.0.2.1")
    return answer

def edns_version(query):
    """The EDNS version of the OPT record that `query` carries as its one additional record
    right after its question, or None without one."""
    end = question_end(query)
    if struct.unpack("!H", query[10:12])[0] != 1 or query[end:end + 3] != b"\x00\x00\x29":
        return None
    return query[end + 6] if end + 11 <= len(query) else None

def badvers_to(query):
    """What a resolver answers to an EDNS version it does not know: header RCODE 0 and BADVERS
    (extended RCODE 1, i.e. 16) in its own OPT record of version 0, and no record."""
    end = question_end(query)
    return (query[:2] + struct.pack("!HHHHH", 0x8180, 1, 0, 0, 1) + query[12:end]
            + b"\x00\x00\x29\x04\xd0\x01\x00\x00\x00\x00\x00")

def servfail_to(query):
    """An upstream's failure to answer `query`: its ID and question, RCODE SERVFAIL, no record."""
    end = question_end(query)
    return query[:2] + struct.pack("!HHHHH", 0x8182, 1, 0, 0, 0) + query[12:end]

def is_large(query):
    """Whether the first label of the name `query` asks for is "large"."""
    return query[12:18] == b"\x05large"

def cut_to(query):
    """What an upstream sends over UDP for an answer too large for it: the ID and question, QR,
    RD, TC and RA set, no record."""
    end = question_end(query)
    return query[:2] + struct.pack("!HHHHH", 0x8380, 1, 0, 0, 0) + query[12:end]

def whole_to(query):
    """The whole answer to `query` over TCP: its ID and question, QR, RD and RA set, and eleven
    TXT records of one 255-byte string each (TTL 60)."""
    end = question_end(query)
    answer = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 11, 0, 0) + query[12:end]
    for n in range(11):
        answer += struct.pack("!HHHLHB", 0xC00C, 16, 1, 60, 256, 255) + bytes([97 + n]) * 255
    return answer

def ttl_of(query):
    """The TTL the upstream answers `query` with: N for a first label "ttlN", else 60."""
    label = query[13:13 + query[12]] if len(query) > 12 else b""
    return int(label[3:]) if label[:3] == b"ttl" and label[3:].isdigit() else 60

def bound_to(host, port):
    """A UDP socket bound to `host` (an IPv4 or IPv6 address) and `port`."""
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, port))
    return sock

def note(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")

def same_host(source, host):
    """Whether `source` (as recvfrom gives it) is the address `host`."""
    return socket.inet_pton(socket.AF_INET6 if ":" in host else socket.AF_INET, source[0]) == \
        socket.inet_pton(socket.AF_INET6 if ":" in host else socket.AF_INET, host)

def note_stranger(state, where, datagram, source):
    note(state, "stranger at the %s: %d bytes from %s port %d, left out"
         % (where, len(datagram), source[0], source[1]))

def upstream(host, port, path, state):
    asked = set()  # the names starting "flaky." asked so far, in wire form
    while True:
        sock = bound_to(host, port)
        note(state, "bound")
        while True:
            query, source = sock.recvfrom(65535)
            if not same_host(source, host) or len(query) < 12 or query[2] & 0x80:
                note_stranger(state, "upstream", query, source)
                continue
            note(path, query.hex())
            if query[12:17] == b"\x04away":
                break
            if query[12:18] == b"\x05flaky":
                name = query[12:question_end(query) - 4]
                sock.sendto(servfail_to(query) if name in asked else answer_to(query, ttl=1), source)
                asked.add(name)
                continue
            if is_large(query):
                sock.sendto(cut_to(query), source)
                continue
            version = edns_version(query)
            sock.sendto(badvers_to(query) if version not in (None, 0)
                        else answer_to(query, ttl=ttl_of(query)), source)
        sock.close()
        note(state, "closed")
        time.sleep(1.5)

def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        more = conn.recv(count - len(data))
        if not more:
            return None
        data += more
    return data

def serve_tcp(conn, path):
    """One query in RFC 1035 framing off `conn`, noted in `path`, and its answer: the whole one
    for a "large" name, else the upstream's usual one. Closes once the relay has closed."""
    with conn:
        conn.settimeout(10)
        try:
            length = read_exactly(conn, 2)
            query = length and read_exactly(conn, struct.unpack("!H", length)[0])
            if not query or len(query) < 12:
                return
            note(path, query.hex())
            answer = whole_to(query) if is_large(query) else answer_to(query, ttl=ttl_of(query))
            conn.sendall(struct.pack("!H", len(answer)) + answer)
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(4096):
                pass
        except OSError:
            pass

def tcp_upstream(host, port, path, state):
    listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET,
                             socket.SOCK_STREAM)
    listener.bind((host, port))
    listener.listen(16)
    note(state, "listening")
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_tcp, args=(conn, path), daemon=True).start()

def answers(sock, path, host, state):
    relays = set()  # the sources answers came from: the relay's answer sockets, one a run
    while True:
        datagram, source = sock.recvfrom(65535)
        if same_host(source, host) and len(datagram) >= 12 and datagram[2] & 0x80:
            relays.add(source)
        if source not in relays:
            note_stranger(state, "answer endpoint", datagram, source)
            continue
        note(path, datagram.hex())

if __name__ == "__main__":
    host = sys.argv[6] if len(sys.argv) > 6 else "127.0.0.1"
    ans = bound_to(host, int(sys.argv[2]))
    threading.Thread(target=upstream, args=(host, int(sys.argv[1]), sys.argv[3], sys.argv[5]),
                     daemon=True).start()
    if len(sys.argv) > 7:
        threading.Thread(target=tcp_upstream,
                         args=(host, int(sys.argv[1]), sys.argv[7], sys.argv[5]),
                         daemon=True).start()
    else:
        # The port held bound and never listened on, so that no other socket can listen there
        # meanwhile and every connect is refused; where a socket holds it already, as before.
        refusing = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET,
                                 socket.SOCK_STREAM)
        try:
            refusing.bind((host, int(sys.argv[1])))
        except OSError:
            pass
    threading.Thread(target=answers, args=(ans, sys.argv[4], host, sys.argv[5]),
                     daemon=True).start()
    time.sleep(300)
