#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into tests/fuzz/corpus/<target>/ (the files are kept
in the repository; run again after changing this script, and commit what changes).

The seeds are the inputs each target should start from: ordinary queries, the edge cases the
relay decides on, and broken ones. The pending and handler targets read their input as a
sequence of steps; their seeds are written in that encoding (see PendingTarget.cpp and
HandlerTarget.cpp). The records target reads the seconds elapsed and the ceiling (four bytes
each) before its answer (RecordsTarget.cpp)."""

import pathlib
import shutil
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

A, AAAA, OPT, IN = 1, 28, 41, 1


def name_wire(name):
    out = b""
    for label in name.split(".") if name else []:
        out += bytes([len(label)]) + label.encode("latin-1")
    return out + b"\0"


def header(id_=0x1234, flags=0x0100, qd=1, an=0, ns=0, ar=0):
    return struct.pack(">HHHHHH", id_, flags, qd, an, ns, ar)


def query(name="example.com", qtype=A, flags=0x0100, id_=0x1234, opt=None, qd=1):
    """A query; opt is None (no OPT record), False (OPT, DO clear) or True (DO set)."""
    body = name_wire(name) + struct.pack(">HH", qtype, IN)
    extra = b""
    if opt is not None:
        extra = b"\0" + struct.pack(">HHIH", OPT, 4096, 0x8000 if opt else 0, 0)
    return header(id_, flags, qd, 0, 0, 1 if opt is not None else 0) + body + extra


def answer_of(q, rcode=0, tc=False, extra=b""):
    a = bytearray(q)
    a[2] |= 0x80
    if tc:
        a[2] |= 0x02
    a[3] = (a[3] & 0xF0) | rcode
    return bytes(a) + extra


def question_seeds():
    longest = ".".join(["a" * 63] * 3 + ["b" * 61])  # 255 bytes on the wire
    a_record = b"\xc0\x0c" + struct.pack(">HHIH", A, IN, 300, 4) + bytes([192, 0, 2, 1])
    seeds = {
        "a": query(),
        "a-upper": query("EXAMPLE.Com"),
        "aaaa": query(qtype=AAAA),
        "a-no-rd": query(flags=0x0000),
        "a-cd": query(flags=0x0110),
        "opt": query(opt=False),
        "opt-do": query(opt=True),
        "root": query(""),
        "dot-in-label": header() + b"\x0bexample.com\0" + struct.pack(">HH", A, IN),
        "qr-set": answer_of(query()),
        "opcode-5": query(flags=0x2900),
        "qdcount-0": query(qd=0),
        "qdcount-2": query(qd=2) + name_wire("example.org") + struct.pack(">HH", A, IN),
        "pointer-in-question": header() + b"\x07example\xc0\x0c" + struct.pack(">HH", A, IN),
        "pointer-in-additional": header(ar=1) + name_wire("example.com") + struct.pack(">HH", A, IN)
        + a_record,
        "label-64": header() + bytes([64]) + b"x" * 64 + b"\0" + struct.pack(">HH", A, IN),
        "label-63": header() + bytes([63]) + b"x" * 63 + b"\0" + struct.pack(">HH", A, IN),
        "name-off-the-end": header() + b"\x07exam",
        "no-type": header() + name_wire("example.com") + b"\x00",
        "trailing-bytes": query() + b"\xde\xad\xbe\xef",
        "longest-name": query(longest),
        "two-opt": query(opt=False) + b"\0" + struct.pack(">HHIH", OPT, 512, 0, 0),
        "opt-in-answer-section": header(an=1) + name_wire("") + struct.pack(">HH", A, IN)
        + b"\0" + struct.pack(">HHIH", OPT, 512, 0, 0),
        "records-missing": header(an=3, ar=2) + name_wire("example.com") + struct.pack(">HH", A, IN),
        "rdlength-past-end": header(ar=1) + name_wire("a") + struct.pack(">HH", A, IN)
        + b"\0" + struct.pack(">HHIH", OPT, 512, 0, 200) + b"\1\2",
        "header-only": header(qd=0),
        "short-header": b"\x12\x34\x01\x00\x00",
        "one-byte": b"\x12",
        "empty": b"",
        "nxdomain": answer_of(query(), rcode=3),
        "servfail": answer_of(query(), rcode=2),
        "truncated-answer": answer_of(query(), tc=True),
        "answer-with-record": answer_of(header(an=1) + name_wire("example.com")
                                        + struct.pack(">HH", A, IN), extra=a_record),
    }
    # Two OPT records: the seed above adds the second and its count.
    two = bytearray(seeds["two-opt"])
    two[11] = 2
    seeds["two-opt"] = bytes(two)
    return seeds


def records_seeds():
    NS, CNAME, SOA, MX, TXT = 2, 5, 6, 15, 16
    to_question = b"\xc0\x0c"  # the question's name, at offset 12

    def rr(type_, ttl, data, owner=to_question):
        return owner + struct.pack(">HHIH", type_, IN, ttl, len(data)) + data

    def soa(ttl, minimum, owner=to_question):
        data = b"\x02ns" + to_question + b"\x04host" + to_question
        return rr(SOA, ttl, data + struct.pack(">IIIII", 2026121701, 7200, 3600, 1209600, minimum),
                  owner)

    def opt(ttl_field, options=b""):
        return b"\0" + struct.pack(">HHIH", OPT, 1232, ttl_field, len(options)) + options

    def answer(an=(), ns=(), ar=(), rcode=0, name="example.com", qtype=A):
        return (header(flags=0x8180 | rcode, an=len(an), ns=len(ns), ar=len(ar))
                + name_wire(name) + struct.pack(">HH", qtype, IN) + b"".join(an + ns + ar))

    def seed(message, elapsed=10, ceiling=0xFFFFFFFF):
        return struct.pack(">II", elapsed, ceiling) + message

    address = bytes([192, 0, 2, 1])
    # The first record starts at 29, after the question "example.com" A IN.
    www = b"\x03www" + to_question
    return {
        "positive": seed(answer(an=(rr(A, 300, address),))),
        "three-sections": seed(answer(an=(rr(CNAME, 3600, www), rr(A, 300, address, b"\xc0\x1d")),
                                      ns=(rr(NS, 86400, b"\x02ns" + to_question),),
                                      ar=(rr(AAAA, 120, bytes(16), b"\x02ns" + to_question),
                                          opt(0x8000))),
                               elapsed=100, ceiling=250),
        "nxdomain-soa": seed(answer(ns=(soa(900, 300),), rcode=3)),
        "nxdomain-soa-ttl-below-minimum": seed(answer(ns=(soa(60, 300),), ar=(opt(0x8000),),
                                                      rcode=3), elapsed=30),
        "nxdomain-no-soa": seed(answer(rcode=3)),
        "nodata-soa": seed(answer(ns=(soa(3600, 1200),), ar=(opt(0),)), elapsed=3000, ceiling=600),
        "opt-extended-rcode": seed(answer(ns=(soa(900, 300),), ar=(opt(0x01008000, b"\0\x0a\0\x08"
                                                                       + bytes(8)),), rcode=3)),
        "mx-txt": seed(answer(an=(rr(MX, 500, b"\0\x0a\x04mail" + to_question),
                                  rr(TXT, 40, b"\x05hello"))), elapsed=39, ceiling=20),
        "top-bit-ttl": seed(answer(an=(rr(A, 0x80000010, address), rr(A, 300, address)))),
        "ttl-zero": seed(answer(an=(rr(A, 0, address),)), elapsed=0),
        "unknown-type": seed(answer(an=(rr(0xFF00, 77, b"\xc0\x0c\xff"),)), elapsed=0x7FFFFFFF),
        "pointer-chain": seed(answer(an=(rr(A, 300, address, www), rr(A, 200, address, b"\xc0\x1d"),
                                         rr(A, 100, address, b"\x01x\xc0\x1d")))),
        "pointer-loop": seed(answer(an=(rr(A, 300, address, b"\xc0\x1d"),))),
        "pointer-forward": seed(answer(an=(rr(A, 300, address, b"\xc0\x2d"),
                                           rr(A, 300, address, name_wire("later"))))),
        "pointer-into-header": seed(answer(an=(rr(A, 300, address, b"\xc0\x02"),))),
        "record-cut": seed(answer(an=(rr(A, 300, address),))[:-1]),
        "fewer-records": seed(answer(an=(rr(A, 300, address),))[:7] + b"\x02"
                              + answer(an=(rr(A, 300, address),))[8:]),
        "soa-short": seed(answer(ns=(rr(SOA, 900, b"\x02ns\0\x04host\0" + bytes(19)),), rcode=3)),
        "trailing-bytes": seed(answer(an=(rr(A, 300, address),)) + b"\xc0\xff\x01\x02"),
        "longest-owner": seed(answer(an=(rr(A, 300, address),),
                                     name=".".join(["a" * 63] * 3 + ["b" * 61]))),
        "no-records": seed(header(flags=0x8180, qd=0)),
        "short": seed(b"\x12\x34\x81"),
    }


def logtext_seeds():
    return {
        "plain": b"example.com",
        "hit": b"Cache Hit EXAMPLE.com",
        "line-break": b"evil\r\n12/16/26 02:13:09 forged line",
        "controls": bytes(range(0, 32)) + b"\x7f",
        "backslash": b"a\\013b\\",
        "high-bytes": bytes(range(128, 256)),
        "nul": b"a\0b",
        "empty": b"",
    }


def settings_seeds():
    full = (b"[Options]\r\nLogFile=relay.log\r\nDebug=TRUE\r\nListenIP=127.0.0.1\r\n"
            b"ListenPort=53530\r\nForwardDNSQueryToHost=127.0.0.1\r\nForwardDNSQueryToPort=53531\r\n"
            b"SendDNSResponseToHost=LOCALHOST\r\nSendDNSResponseToPort=53532\r\n"
            b"DiscardLogSize=1000\r\nDiscardLogCleanSeconds=60\r\n")
    return {
        "full-crlf": full,
        "full-lf": full.replace(b"\r\n", b"\n"),
        "full-cr": full.replace(b"\r\n", b"\r"),
        "bom": b"\xef\xbb\xbf" + full,
        "utf16-bom": b"\xff\xfe" + full.decode().encode("utf-16-le"),
        "sections": b"[Other]\nListenPort=1\n[ options ]\nListenPort=2\n[Options]\nListenPort=3\n",
        "no-close": b"[Options\nListenPort=5\n",
        "first-key-wins": b"[Options]\nlistenport = 7 \nLISTENPORT=8\n",
        "quotes": b"[Options]\nLogFile=\"C:\\log file.txt\"\nListenIP='127.0.0.1'\nDebug=\"TRUE\nDiscardLogSize=\"\"\n",
        "hex": b"[Options]\nListenPort=$D0FA\nForwardDNSQueryToPort=0xd0fb\nSendDNSResponseToPort=xD0FC\n"
               b"DiscardLogSize=-0x10\nDiscardLogCleanSeconds=$FFFFFFFF\n",
        "hex-too-long": b"[Options]\nListenPort=0x100000000\nDiscardLogSize=$\nDiscardLogCleanSeconds=0x\n",
        "overflow": b"[Options]\nListenPort=2147483648\nDiscardLogSize=-2147483648\n"
                    b"DiscardLogCleanSeconds=99999999999999999999\n",
        "signs-and-spaces": b"[Options]\nListenPort=  +53\nDiscardLogSize=- 5\nDiscardLogCleanSeconds=\t60\n"
                            b"ForwardDNSQueryToPort=53 \n",
        "long-line": b"[Options]\nLogFile=" + b"x" * 3000 + b"\nListenPort=1\n",
        "long-quoted": b"[Options]\nLogFile=\"" + b"y" * 2046 + b"\"\n",
        "tabs": b"\t[Options]\t\n\tListenPort\t=\t9\t\n",
        "empty-values": b"[Options]\nLogFile=\nListenPort=\n=orphan\n",
        "nul-bytes": b"[Options]\nListen\0Port=1\nListenPort=2\0\n",
        "upstream-list": b"[Options]\nForwardDNSQueryToHost=127.0.0.1, 127.0.0.2:5353,\t[::1]:53, "
                         b"2001:db8::53 ,LOCALHOST,fe80::1%lo,dns.example:853\n"
                         b"ForwardDNSQueryToPort=53\nSendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
        "upstream-list-own-ports": b"[Options]\nForwardDNSQueryToHost=127.0.0.1:1,[::ffff:127.0.0.1]:65535\n"
                                   b"SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
        "upstream-list-malformed": b"[Options]\nForwardDNSQueryToHost=a,,b,[::1,[::1]x,c:0,d:65536,e :5\n"
                                   b"ForwardDNSQueryToPort=53\nSendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
        "upstream-list-nine": b"1,2,3,4,5,6,7,8,9",
        "client-rules": b"[Options]\nAllowFrom=127.0.0.0/8, 192.0.2.1/24,\t::1 2001:db8::/32\n"
                        b"MaxPendingPerClient=$1000\nMaxQueriesPerSecondPerClient=-5\n",
        "client-prefix": b"[Options]\nClientPrefixV6=48\nclientprefixv6=0x40\n",
        "tcp-retry-off": b"[Options]\nRetryTruncatedOverTCP=fAlSe\nretrytruncatedovertcp=TRUE\n",
        "allow-list": b"127.0.0.1, ::ffff:192.0.2.0/120 fe80::/10,,0.0.0.0/0\t::/0",
        "allow-list-malformed": b"192.0.2.0/24 192.0.2.0/024 [::1] fe80::1%1 /33 localhost",
        "empty": b"",
    }


def registry_seeds():
    def value(suffix, spelling, content):
        return bytes([suffix, spelling]) + struct.pack(">H", len(content)) + content

    def run(files, written=b"/opt/vellomir/", path=b"Software\\Kestrune", create=0, delete=0):
        return (bytes([len(files) - 1]) + b"".join(files) + struct.pack(">H", len(written))
                + written + struct.pack(">H", len(path)) + path + bytes([create, delete]))

    # Suffix numbers follow kSuffixes, spellings kSpellings (RegistryTarget.cpp).
    sz, expand, multi, dword, qword, binary, lower, none, bare = range(9)
    return {
        "sz": run([value(sz, 0, b"\"/opt/vellomir/\"\0")]),
        "sz-no-zero": run([value(sz, 0, b"/opt/vellomir/")]),
        "sz-inner-zero": run([value(sz, 0, b"/opt\0/vellomir/\0")]),
        "expand-sz": run([value(expand, 1, b"$ROOT/vellomir/\0")]),
        "multi-sz": run([value(multi, 2, b"a\0b\0\0")]),
        "dword": run([value(dword, 0, b"\x01\x00\x00\x00")]),
        "qword": run([value(qword, 0, b"\x01" * 8)]),
        "binary": run([value(binary, 0, bytes(range(256)))]),
        "lower-suffix": run([value(lower, 0, b"/x/\0")]),
        "unknown-suffix": run([value(none, 0, b"/x/\0")]),
        "bare-dot": run([value(bare, 0, b"/x/\0")]),
        "two-spellings": run([value(sz, 0, b"/a/\0"), value(dword, 1, b"\0\0\0\0")]),
        "similar-name": run([value(sz, 3, b"/old/\0"), value(sz, 2, b"/new/\0")]),
        "empty-file": run([value(sz, 0, b"")]),
        "path-dots": run([value(sz, 0, b"/a/\0")], path=b"..\\..\\neighbour", create=1, delete=1),
        "path-slash": run([value(sz, 0, b"/a/\0")], path=b"Software/../../x", create=1, delete=1),
        "path-backslashes": run([value(sz, 0, b"/a/\0")], path=b"\\\\Software\\\\", create=1, delete=1),
        "path-root": run([value(sz, 0, b"/a/\0")], path=b"\\", create=1, delete=1),
        "path-new-key": run([value(sz, 0, b"/a/\0")], path=b"Software\\Other\\Key", create=1, delete=1),
        "written-with-zero": run([value(sz, 0, b"/a/\0")], written=b"/b/\0tail"),
    }


def pending_seeds():
    # Steps (PendingTarget.cpp): 0 start (socket, id, key, idSize choice, deadline word, target,
    # upstream, question), 1 join (pick word, idSize choice, deadline word), 2 answer (socket,
    # id, pick flag [, pick word and route place], source, question), 3 clock (word), 4 bulk
    # (count/4), 5 probe (key), 6-7 start without key (socket, id, idSize choice, deadline word,
    # target, upstream, question), 8 another route (pick word, socket, id, target, upstream),
    # 9 retire a route and 10 judge one (pick word, route place), 11 hold a failure (pick word,
    # size flag, size word).
    def start(socket, id_, key, deadline, target=0, question=0, upstream=0):
        return (bytes([0, socket, id_, key, 1]) + struct.pack(">H", deadline)
                + bytes([target, upstream, question]))

    def join(pick, deadline):
        return bytes([1]) + struct.pack(">H", pick) + bytes([1]) + struct.pack(">H", deadline)

    def answer_route(socket, id_, source=0, question=0):
        return bytes([2, socket, id_, 0, source, question])

    def answer_pick(pick, source=0, question=0):
        return bytes([2, 0, 0, 1]) + struct.pack(">H", pick) + bytes([0, source, question])

    def route(pick, socket, id_, target=0, upstream=1):
        return bytes([8]) + struct.pack(">H", pick) + bytes([socket, id_, target, upstream])

    def retire(pick, place):
        return bytes([9]) + struct.pack(">H", pick) + bytes([place])

    def judge(pick, place):
        return bytes([10]) + struct.pack(">H", pick) + bytes([place])

    def hold(pick, size):
        return bytes([11]) + struct.pack(">H", pick) + bytes([0]) + struct.pack(">H", size)

    def clock(ms):
        return bytes([3]) + struct.pack(">H", ms)

    return {
        "start-answer": start(1, 7, 1, 1000) + answer_route(1, 7),
        "second-route": start(1, 7, 1, 1000) + route(0, 2, 8, target=1) + answer_route(2, 8, source=1),
        "retire-first": start(1, 7, 1, 1000) + route(0, 2, 8) + retire(0, 1) + answer_route(1, 7)
        + answer_route(2, 8),
        "judge-in-order": start(1, 7, 1, 1000, upstream=1) + start(1, 8, 2, 1000, upstream=1)
        + route(0, 3, 9) + judge(1, 0) + judge(0, 1) + judge(0, 0) + clock(2000),
        "hold-budget": start(1, 7, 1, 1000) + start(1, 8, 2, 1000) + hold(0, 0xFFFF) + hold(1, 0xFFFF)
        + hold(0, 10) + clock(2000) + start(1, 9, 1, 1000) + hold(0, 0xFFFF),
        "start-join-answer": start(0, 9, 2, 1000) + join(0, 1500) + join(0, 1200) + answer_pick(0),
        "wrong-source": start(2, 3, 0, 1000) + answer_route(2, 3, source=1) + answer_route(2, 3),
        "wrong-question": start(2, 3, 0, 1000, question=1) + answer_route(2, 3, question=0),
        "wrong-socket": start(2, 3, 0, 1000) + answer_route(1, 3),
        "expire-in-order": start(0, 1, 1, 300) + start(0, 2, 2, 100) + join(0, 50) + clock(200)
        + bytes([5, 1]) + clock(2000),
        "short-routes": start(0, 250, 0, 500) + start(0, 251, 0, 500) + answer_route(0, 251),
        "bulk": bytes([4, 200]) + clock(500) + bytes([4, 100]) + clock(4000),
        "bulk-most": bytes([4, 255]) * 5 + start(0, 1, 1, 10) + join(0, 10) + clock(3000),
        # A deadline word's bits above 2,047 name the client's source (1-4 of them; 0, 5, 10,
        # ...: none): counted until the client leaves by its answer or its deadline.
        "sources": start(1, 7, 1, 2048 + 1000) + join(0, 4096 + 1500) + join(0, 2048 + 1200)
        + start(1, 8, 2, 3 * 2048 + 300) + start(1, 9, 0, 4 * 2048 + 400) + answer_pick(0)
        + clock(350) + bytes([4, 3]) + clock(2000),
        "earlier-deadline-behind": start(1, 4, 1, 2000) + join(0, 10) + clock(500) + join(0, 1500)
        + answer_pick(0),
        "out-of-order-deadlines": start(3, 5, 3, 2000) + join(0, 10) + join(0, 1000) + clock(500)
        + answer_pick(0),
    }


def handler_seeds():
    # After one byte for the cache limit and one for the lifetime rules (bits 0-1: the stale
    # window, 0, 0, 2 or 30 s; 0x04: MaxTTL 2; 0x08: MaxNegativeTTL 1; 0x80: ExpireByTTL off),
    # steps (HandlerTarget.cpp): 0-1 query (length word, bytes), 2 a query again (pick word, id
    # word), 3 answer a forwarded query (pick word, how byte, then what the bits of how ask
    # for), 4 the same with records (pick word, shape byte, TTL choices, then as 3), 5 junk
    # (socket, source flag, length word, bytes, another source when the flag is clear), 6 clock
    # (word, modulo 1,500 ms), 7 a built query (id word, shape byte, labels, lengths, letters).
    def start(limit, rules=0):
        return bytes([limit, rules])

    # With 0x80 in the first byte, TCP retries, and three more steps: 8 the end of a TCP
    # exchange asked for (pick word, how byte: bits 0-2 none, the query itself, another question
    # (a byte), too large, else whole: 0x08 records as 4 reads them, 0x10 an RCODE byte, 0x20
    # padding (word, modulo 5,000)), 9 an end under a ticket never given (flag: past the
    # largest, then a word; flag: no answer), 10 the asker refuses from now on or not (flag).
    def tcp_start(limit, rules=0):
        return bytes([0x80 | limit, rules])

    def tcp_end(pick, how, *more):
        return bytes([8]) + struct.pack(">H", pick) + bytes([how]) + b"".join(more)

    def tcp_unknown(past, word=0, empty=1):
        return bytes([9, past]) + (struct.pack(">H", word) if past else b"") + bytes([empty])

    def refuse(on):
        return bytes([10, on])

    def q(datagram):
        return bytes([0]) + struct.pack(">H", len(datagram)) + datagram

    def again(pick, id_):
        return bytes([2]) + struct.pack(">HH", pick, id_)

    # The TTLs a record can have, by choice: 0, 1, 2, 3, 5, 60, top bit set, 100000.
    def rec(answers=(), soa=None, ns=None, additional=None):
        """Records and the choice of each one's TTL; soa is (MINIMUM choice, TTL choice)."""
        shape = len(answers) | (0x04 if soa else 0) | (0x08 if ns is not None else 0)
        shape |= 0x10 if additional is not None else 0
        out = bytes([shape]) + bytes(answers)
        if soa:
            out += bytes(soa)
        if ns is not None:
            out += bytes([ns])
        if additional is not None:
            out += bytes([additional])
        return out

    def answer(pick, how=0, rcode=None, extra=b"", flip=None, cut=None, socket=None, source=None,
               records=None):
        out = bytes([3 if records is None else 4]) + struct.pack(">H", pick)
        if records is not None:
            out += records
        how |= (0x04 if rcode is not None else 0) | (0x08 if extra else 0)
        how |= (0x10 if flip else 0) | (0x20 if cut is not None else 0)
        how |= (0x40 if socket is not None else 0) | (0x80 if source is not None else 0)
        out += bytes([how])
        if rcode is not None:
            out += bytes([rcode])
        if extra:
            out += struct.pack(">H", len(extra)) + extra
        if flip:
            out += struct.pack(">H", flip[0]) + bytes([flip[1]])
        if cut is not None:
            out += struct.pack(">H", cut)
        if socket is not None:
            out += bytes([socket])
        if source is not None:
            out += bytes([source])
        return out

    def junk(socket, source, datagram):
        """source None: from the upstream; else the choice of another source, read last."""
        return (bytes([5, socket, 1 if source is None else 0]) + struct.pack(">H", len(datagram))
                + datagram + (bytes([source]) if source is not None else b""))

    def clock(ms):
        return bytes([6]) + struct.pack(">H", ms)

    def built(id_, shape, labels):
        out = bytes([7]) + struct.pack(">H", id_) + bytes([shape, len(labels) - 1])
        for label in labels:
            out += bytes([len(label) - 1]) + bytes("aAbB.".index(c) for c in label)
        return out

    plain = query()
    other = query("example.org", AAAA, opt=True)
    a60 = rec([5])
    # Cached with TTL 1, then asked again once it expired: the exchange that stale answer may
    # stand in for is flight 1.
    expired = answer(0, records=rec([1])) + clock(1200) + again(0, 1) + again(0, 2)
    return {
        "miss-answer-hit": start(5) + q(plain) + answer(0, records=a60) + again(0, 0x4242),
        "shared-question": start(5) + q(plain) + again(0, 1) + again(0, 2) + answer(0, records=a60),
        "time-out": start(5) + q(plain) + clock(999) + clock(1) + answer(0),
        "late-answer": start(5) + q(plain) + clock(1000) + answer(0, records=a60) + again(0, 9),
        "wrong-source": start(5) + q(plain) + answer(0, source=0) + answer(0, source=1) + answer(0),
        "wrong-socket": start(5) + q(plain) + answer(0, socket=1) + answer(0, socket=2) + answer(0),
        "other-question": start(5) + q(plain) + answer(0, flip=(13, 0x01)) + answer(0, cut=14),
        "not-cached": start(5) + q(plain) + answer(0, rcode=2, records=a60) + again(0, 3)
        + answer(1, how=0x02, records=a60) + again(0, 4),
        "nxdomain-cached": start(5) + q(other) + answer(0, rcode=3, records=rec(soa=(5, 5)))
        + again(0, 5),
        "soa-minimum-top-bit": start(5) + q(plain) + answer(0, rcode=3, records=rec(soa=(6, 5)))
        + again(0, 1),
        "nxdomain-without-soa": start(5) + q(other) + answer(0, rcode=3) + again(0, 5),
        "nodata-by-soa": start(5) + q(plain) + answer(0, records=rec(soa=(3, 5), ns=5))
        + clock(1400) + clock(1400) + clock(199) + again(0, 1) + clock(1) + again(0, 2),
        "no-cache": start(0) + q(plain) + answer(0, records=a60) + again(0, 6),
        "cache-limit": start(1) + q(plain) + answer(0, records=a60) + q(other)
        + answer(1, records=a60) + again(0, 7) + again(1, 8),
        "not-plain": start(5) + q(query(flags=0x2900)) + answer(0) + again(0, 1) + answer(1),
        "qr-query": start(5) + q(answer_of(plain)) + q(query(qd=2)),
        "short-datagrams": start(5) + q(b"") + q(b"") + q(b"") + q(b"") + q(b"") + q(b"\x01")
        + answer(0) + answer(5) + clock(1000),
        "junk": start(5) + q(plain) + junk(0, None, b"\x00") + junk(1, None, answer_of(plain))
        + junk(2, 1, b"") + junk(3, 2, answer_of(plain)) + clock(1000),
        "built": start(5) + built(1, 0x05, ["aA", "b."]) + built(2, 0x05, ["Aa", "B."])
        + answer(0, records=a60) + built(3, 0x85, ["aa", "b."]) + built(4, 0x13, ["a"])
        + clock(1500),
        "expiry": start(5) + q(plain) + answer(0, records=rec([2])) + again(0, 1) + clock(999)
        + again(0, 2) + clock(1001) + again(0, 3) + answer(1, records=rec([4])) + again(0, 4),
        "aged-sections": start(5) + q(other) + answer(0, records=rec([5, 7], ns=7, additional=4))
        + clock(1400) + again(0, 1) + clock(1400) + again(0, 2) + clock(1400) + clock(800)
        + again(0, 3),
        "ttl-zero": start(5) + q(plain) + answer(0, records=rec([0])) + again(0, 1),
        "ttl-top-bit": start(5) + q(plain) + answer(0, records=rec([5, 6])) + again(0, 1),
        "caps": start(5, 0x0C) + q(plain) + answer(0, records=rec([7])) + clock(1400) + again(0, 1)
        + clock(1000) + again(0, 2) + q(other) + answer(2, rcode=3, records=rec(soa=(7, 7)))
        + again(3, 3) + clock(1000) + again(3, 4),
        "expiry-off": start(5, 0x80) + q(plain) + answer(0, records=rec([0])) + clock(1400)
        + again(0, 1) + q(other) + answer(1, rcode=3) + again(2, 2),
        "stale-silent": start(5, 0x03) + q(plain) + expired + clock(1000),
        "stale-servfail": start(5, 0x03) + q(plain) + expired + answer(1, rcode=2),
        "stale-refused": start(5, 0x03) + q(plain) + expired + answer(1, rcode=5),
        "stale-replaced": start(5, 0x03) + q(plain) + expired + answer(1, records=rec([5]))
        + again(0, 3),
        "stale-nxdomain": start(5, 0x03) + q(plain) + expired + answer(1, rcode=3) + again(0, 3),
        "stale-gone": start(5, 0x02) + q(plain) + answer(0, records=rec([1])) + clock(1400)
        + clock(1400) + clock(200) + again(0, 1) + clock(1000) + again(0, 2) + answer(2, rcode=2),
        "stale-off": start(5, 0x00) + q(plain) + expired + clock(1000) + again(0, 3)
        + answer(2, rcode=2),
        "stale-opt": start(5, 0x03) + q(other) + expired + answer(1, rcode=2, source=0)
        + answer(1, rcode=2),

        # Access rules (bit 6 of the rules byte): a byte of networks (bit n: the nth of the
        # target's list) and one of limits (bits 0-1: the share, 0, 1, 2 or 4; bits 2-3: the
        # rate, 0, 1, 2 or 5 a second; 0x10: blanks between the networks); then every query
        # step ends in the choice of its sender, of the ten the target lists.
        "access-list": start(5, 0x40) + bytes([0x19, 0x00])
        + b"".join(q(query(id_=n)) + bytes([n]) for n in range(10)),
        "access-mapped": start(5, 0x40) + bytes([0x60, 0x10])
        + b"".join(q(query(id_=n)) + bytes([n]) for n in (4, 7, 8, 9, 0)) + clock(1000),
        "access-share": start(5, 0x40) + bytes([0x00, 0x02]) + q(query("a.example")) + bytes([1])
        + q(query("b.example")) + bytes([1]) + q(query("c.example")) + bytes([1])
        + again(0, 9) + bytes([2]) + again(0, 10) + bytes([2]) + again(0, 11) + bytes([2])
        + q(query("d.example")) + bytes([5]) + q(query("e.example")) + bytes([6])
        + q(query("f.example")) + bytes([5]) + answer(0, records=a60) + q(query("g.example"))
        + bytes([1]) + clock(1000) + q(query("h.example")) + bytes([6]),
        "access-rate": start(5, 0x40) + bytes([0x00, 0x08])
        + (q(plain) + bytes([3])) * 4 + q(plain) + bytes([4]) + clock(499) + q(plain) + bytes([3])
        + clock(1) + q(plain) + bytes([3]) + q(plain) + bytes([3]) + clock(1500)
        + (q(plain) + bytes([3])) * 3,
        "access-all": start(5, 0x40) + bytes([0xFF, 0x1D])
        + b"".join(q(query(f"n{n}.example")) + bytes([n % 10]) for n in range(16)) + clock(300)
        + b"".join(q(query(f"n{n}.example")) + bytes([n % 10]) for n in range(16)),

        # Several upstreams (bits 4-5 of the rules byte), and their own steps: 0-1 a plain query
        # (id word, name letter), 2 a raw query (length word, bytes), 3-4 an answer to a datagram
        # sent upstream (pick word, how byte: bits 0-2 the RCODE's choice, 0x08 another source
        # byte, 0x10 another socket byte), 5 junk (socket, source, length word, bytes), 6 clock
        # (word, modulo 1,500 ms), 7 a fine clock step (byte, 2 ms each).
        # TCP retries: a truncated answer (how 0x02), its exchange ended whole (4,000 bytes past
        # the asker's 512) with joined clients, then the hit; ended without an answer, too large,
        # to another question, after the deadline, twice, under unknown tickets; refused.
        "tcp-whole": tcp_start(5) + q(plain) + again(0, 7) + answer(0, how=0x02)
        + tcp_end(0, 0x24, struct.pack(">H", 4000)) + again(0, 8),
        "tcp-records": tcp_start(5) + q(other) + answer(0, how=0x02)
        + tcp_end(0, 0x0C, rec([5, 5], ns=6)) + again(0, 9),
        "tcp-failed": tcp_start(5) + q(plain) + again(0, 1) + answer(0, how=0x02) + tcp_end(0, 0)
        + again(0, 2) + answer(1, how=0x02) + tcp_end(1, 3) + again(0, 3) + answer(2, how=0x02)
        + tcp_end(2, 2, bytes([4])) + again(0, 4) + answer(3, how=0x02) + tcp_end(3, 1),
        "tcp-late": tcp_start(5) + q(plain) + answer(0, how=0x02) + clock(999) + clock(1)
        + q(other) + tcp_end(0, 4) + answer(1) + again(0, 5),
        "tcp-tickets": tcp_start(5) + q(plain) + answer(0, how=0x02) + tcp_unknown(0)
        + tcp_unknown(1, 0, 0) + tcp_unknown(1, 0xFFFF) + tcp_end(0, 4) + tcp_end(0, 4)
        + tcp_end(0, 0),
        "tcp-refused": tcp_start(5) + refuse(1) + q(plain) + answer(0, how=0x02) + refuse(0)
        + again(0, 1) + answer(1, how=0x02) + clock(1000),
        "tcp-stale": tcp_start(5, 0x03) + q(plain) + expired + answer(1, how=0x02)
        + tcp_end(0, 0x14, bytes([2])),
        "tcp-limit": tcp_start(5) + b"".join(q(query(f"n{n}.example")) + answer(n, how=0x02)
                                             + clock(1000) for n in range(66)) + tcp_end(3, 4),
        "failover-tcp": start(0x85, 0x10) + bytes([0, 0, 1, 0]) + bytes([3, 0, 0, 0x20])
        + bytes([0, 0, 2, 0]) + bytes([7, 200]) + bytes([3, 0, 1, 0x20]) + bytes([3, 0, 2, 0])
        + bytes([8, 0, 0, 1]) + bytes([8, 0, 1, 0]) + bytes([9, 0, 1]) + bytes([8, 0, 1, 1]),

        "failover-silent-first": start(5, 0x10) + bytes([0, 0, 1, 0]) + bytes([7, 200])
        + bytes([3, 0, 1, 0]) + bytes([0, 0, 2, 1]) + bytes([7, 200]) + bytes([0, 0, 3, 2])
        + bytes([7, 200]) + bytes([6, 0x03, 0xE8]) + bytes([0, 0, 4, 0]) + bytes([6, 0x05, 0xDC]),
        "failover-servfail": start(5, 0x20) + bytes([0, 0, 1, 0]) + bytes([3, 0, 0, 2])
        + bytes([3, 0, 1, 3]) + bytes([3, 0, 2, 0]) + bytes([0, 0, 2, 0]),
        "failover-forged": start(5, 0x30) + bytes([0, 0, 1, 1]) + bytes([7, 200])
        + bytes([3, 0, 1, 0x08, 0]) + bytes([3, 0, 0, 0x10, 9]) + bytes([6, 0x05, 0xDC]),
    }


def clients_seeds():
    # After one byte for the capacity's choice (1, 2, 3, 7, 16, 61, 256, 4096), steps
    # (ClientTableTarget.cpp): 0-1 use an IPv4 client (word, of 512), 2 remove one, 3 find one,
    # 4 a burst of new clients (word, modulo 8,192), 5 use an IPv6 sender (its /64 of 64, then
    # eight bytes of interface).
    def use(n):
        return bytes([0]) + struct.pack(">H", n)

    def remove(n):
        return bytes([2]) + struct.pack(">H", n)

    def find(n):
        return bytes([3]) + struct.pack(">H", n)

    def burst(n):
        return bytes([4]) + struct.pack(">H", n)

    def ipv6(net, interface):
        return bytes([5, net]) + interface.to_bytes(8, "big")

    return {
        "use-again": bytes([2]) + use(1) + use(2) + use(1) + use(3) + find(2) + find(1),
        "remove-middle": bytes([3]) + use(1) + use(2) + use(3) + remove(2) + use(4) + use(5)
        + find(1),
        "burst": bytes([6]) + use(7) + burst(300) + use(7) + find(7),
        "burst-largest": bytes([7]) + burst(5000) + use(1) + remove(1) + burst(8191),
        "one-slash-64": bytes([1]) + ipv6(3, 1) + ipv6(3, 0xFFFFFFFFFFFFFFFF) + ipv6(4, 1),
    }


def cachefile_seeds():
    """Cache files as a save writes them (relay/cache/CacheFile.h), and damaged ones."""
    wall = 1_800_000_000_000  # the target's wall clock, in ms

    def answered(name, ttl=60, qtype=A):
        q = query(name, qtype)
        record = struct.pack(">HHHIH", 0xC00C, qtype, IN, ttl, 4) + bytes([192, 0, 2, 1])
        a = bytearray(answer_of(q) + record)
        a[6:8] = struct.pack(">H", 1)
        key = bytes([0x01]) + b"Q" + name_wire(name).upper() + struct.pack(">HH", qtype, IN)
        return key, bytes(a)

    def entry(key, answer, cached_at, lifetime=60):
        return (b"E" + struct.pack("<qIHH", cached_at, lifetime, len(key), len(answer)) + key
                + answer)

    def file(entries, version=1, count=None):
        body = b"VMCACHE\n" + struct.pack("<II", version, 0) + b"".join(entries)
        body += b"Z" + struct.pack("<Q", len(entries) if count is None else count)
        return body + struct.pack("<I", zlib.crc32(body))

    one = answered("one.example")
    two = answered("two.example", ttl=3600, qtype=AAAA)
    sound = file([entry(*one, wall - 1000), entry(*two, wall - 5000, 3600)])
    # The target reads the bytes after the first; an odd first byte makes the checksum match.
    seeds = {
        "sound": sound,
        "empty-cache": file([]),
        "expired": file([entry(*one, wall - 61_000)]),
        "future": file([entry(*one, wall + 1)]),
        "key-of-another": file([entry(one[0], two[1], wall - 1000)]),
        "ttl-zero": file([entry(*answered("zero.example", ttl=0), wall - 1000)]),
        "other-version": file([entry(*one, wall - 1000)], version=2),
        "count-too-high": file([entry(*one, wall - 1000)], count=2),
    }
    damaged = {
        "cut": sound[:40],
        "flipped": sound[:30] + bytes([sound[30] ^ 1]) + sound[31:],
    }
    out = {name: b"\x01" + data for name, data in seeds.items()}
    out.update({name: b"\x00" + data for name, data in damaged.items()})
    return out


def dnstap_seeds():
    """The dnstap target's input (DnstapTarget.cpp): the type (0-3: client query, client
    response, forwarder query, forwarder response) and transport (odd: TCP), two endpoints, two
    times, then five parts (identity, version, extra, query, response), each a flag and either
    bytes of the input with their 16-bit length or, when the flag ends in three set bits, a
    16-bit number of 8-byte units of the target's own bytes, and last how many bytes the output
    held before."""

    def v4(address, port):
        return b"\0" + bytes(address) + struct.pack(">H", port)

    def v6(last, scope, port):
        return b"\1" + bytes([0x20, 0x01, 0x0D, 0xB8] + [0] * 11 + [last, scope]) + struct.pack(
            ">H", port)

    def moment(seconds, nanoseconds):
        return b"\1" + struct.pack(">QI", seconds, nanoseconds)

    none = b"\0"

    def part(data, long_units=None):
        if long_units is not None:
            return b"\7" + struct.pack(">H", long_units)
        return b"\0" + struct.pack(">H", len(data)) + data

    q = query()
    a = answer_of(q)
    return {
        "client-query-v4": bytes([0, 0]) + v4([192, 0, 2, 1], 40000) + v4([192, 0, 2, 2], 53)
        + moment(1700000000, 5) + none + part(b"relay") + part(b"1.03") + part(b"") + part(q)
        + part(b"") + b"\0",
        "client-response-v6": bytes([1, 0]) + v6(1, 0, 5353) + v6(2, 0, 53)
        + moment(1700000000, 5) + moment(1700000001, 999999999) + part(b"relay") + part(b"")
        + part(b"extra") + part(b"") + part(a) + b"\3",
        "forwarder-query-tcp-zones": bytes([2, 1]) + v6(3, 7, 1) + v4([10, 0, 0, 1], 53)
        + moment(0, 0) + none + part(b"") + part(b"") + part(b"") + part(q) + part(b"") + b"\0",
        "forwarder-response-v4-to-v6": bytes([3, 0]) + v4([127, 0, 0, 1], 65535) + v6(4, 0, 53)
        + moment(2**64 - 1, 2**32 - 1) + moment(2**64 - 1, 2**32 - 1) + part(b"i") + part(b"v")
        + part(b"x") + part(q) + part(a) + b"\1",
        "near-the-limit": bytes([3, 0]) + v4([192, 0, 2, 1], 1) + v4([192, 0, 2, 2], 53)
        + moment(1, 1) + moment(2, 2) + part(b"relay") + part(b"1.03") + part(b"")
        + part(q) + part(a, 32760) + b"\0",
        "over-the-limit": bytes([1, 0]) + v6(1, 0, 1) + v6(2, 0, 53) + none + none
        + part(b"") + part(b"") + part(b"e", 100) + part(b"") + part(a, 32767) + b"\0",
        "empty": b"",
    }


def main():
    targets = {
        "question": question_seeds(),
        "records": records_seeds(),
        "logtext": logtext_seeds(),
        "settings": settings_seeds(),
        "registry": registry_seeds(),
        "pending": pending_seeds(),
        "handler": handler_seeds(),
        "clients": clients_seeds(),
        "cachefile": cachefile_seeds(),


        "dnstap": dnstap_seeds(),
    }
    for target, seeds in targets.items():
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
        print(f"{target}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
