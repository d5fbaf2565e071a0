#!/usr/bin/env bash
# How long the relay takes to fail over from a dead first upstream to a live second one,
# measured on the real executable over loopback.
#
# Usage:
#   cmake --preset release && cmake --build --preset release --target vellomir
#   bench/failover.sh [--dead silent|closed] [--queries N] [--gap-ms G] [--delay-ms D]
#                     [--vellomir PATH] [--quiet]
#
#   --dead      what the first upstream is: "silent", a socket that takes every query and
#               answers none (default), or "closed", a port where nothing listens, so that each
#               query to it draws an ICMP port-unreachable
#   --queries N how many queries (default 300, at most 5,000), each for a name of its own
#   --gap-ms G  the time between two queries' sends (default 5, 1 to 1,000)
#   --delay-ms D how long the live upstream holds each answer (default 0: loopback's round trip)
#   --vellomir  the relay binary (default build/release/vellomir, else build/linux/vellomir)
#   --quiet     the summary alone, without the line per query
#
# The settings name the dead upstream first and the live one second
# (ForwardDNSQueryToHost=127.0.0.1:DEAD, 127.0.0.1:LIVE). One client sends the queries paced
# G ms apart, whatever came back; the answer endpoint notes when each answer arrived, matched to
# its query by ID. Per query it prints when it was sent (ms after the first), how long its answer
# took to reach the answer endpoint, and, with a silent first upstream, whether that upstream got
# it. The summary gives the queries that waited for a retry (answered later than the retry's
# shortest time, 50 ms, beyond the live upstream's delay) and how long they took, the last of them (when the relay stopped trying
# the first upstream), the latency of the rest, and the relay's counters (SIGUSR1).
#
# Bounded: at most 5,000 queries, 1,000 ms apart at most, then 1.5 s for the last answers; every
# wait has a deadline, and the relay is stopped by its PID. Only 127.0.0.1, on ports the system
# picks; no name is looked up.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)

dead=silent
queries=300
gap_ms=5
delay_ms=0
vellomir=""
quiet=0
while (($#)); do
  case $1 in
    --dead) dead=$2; shift ;;
    --queries) queries=$2; shift ;;
    --gap-ms) gap_ms=$2; shift ;;
    --delay-ms) delay_ms=$2; shift ;;
    --vellomir) vellomir=$2; shift ;;
    --quiet) quiet=1 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "failover.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[[ $dead == silent || $dead == closed ]] || {
  echo "failover.sh: --dead takes silent or closed" >&2; exit 2; }
[[ $queries =~ ^[1-9][0-9]*$ && $queries -le 5000 ]] || {
  echo "failover.sh: --queries takes 1 to 5000" >&2; exit 2; }
[[ $gap_ms =~ ^[1-9][0-9]*$ && $gap_ms -le 1000 ]] || {
  echo "failover.sh: --gap-ms takes 1 to 1000" >&2; exit 2; }
[[ $delay_ms =~ ^[0-9]+$ && $delay_ms -le 300 ]] || {
  echo "failover.sh: --delay-ms takes 0 to 300" >&2; exit 2; }
if [[ -z $vellomir ]]; then
  for candidate in "$repo/build/release/vellomir" "$repo/build/linux/vellomir"; do
    [[ -x $candidate ]] && { vellomir=$candidate; break; }
  done
fi
[[ -n $vellomir && -x $vellomir ]] || {
  echo "failover.sh: no relay binary (cmake --build --preset release --target vellomir, or --vellomir PATH)" >&2
  exit 1
}
command -v python3 >/dev/null || { echo "failover.sh: python3 is needed" >&2; exit 1; }

exec python3 - "$vellomir" "$dead" "$queries" "$gap_ms" "$delay_ms" "$quiet" <<'PY'
import collections, os, select, signal, socket, statistics, struct, subprocess, sys, tempfile, threading, time

exe, dead, count, gap_ms, delay_ms, quiet = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
# The shortest retry time: a query answered later than this beyond the live upstream's delay
# waited for a retry.
RETRY_FLOOR_MS = 50


def bound():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def query(qid, n):
    name = b"".join(bytes([len(l)]) + l for l in (b"q%d" % n, b"failover", b"test")) + b"\0"
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + name + struct.pack("!HH", 1, 1)


def answer_to(q):
    end = 12
    while end < len(q) and q[end] != 0:
        end += 1 + q[end]
    end += 5
    return (q[:2] + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0) + q[12:end]
            + struct.pack("!HHHLH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("192.0.2.1"))


stop = threading.Event()
live = bound()
answers = bound()
answers.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
answered = {}   # query ID -> when its answer reached the answer endpoint
dead_got = set()  # names (their first label) the silent first upstream got
if dead == "silent":
    first = bound()
    dead_port = first.getsockname()[1]
else:
    # A port where nothing listens: taken from the system and let go again at once.
    first = bound()
    dead_port = first.getsockname()[1]
    first.close()
    first = None


def serve_live():
    # Answers held `delay_ms` each, in order of arrival, sent from this one thread.
    held = collections.deque()
    while not stop.is_set():
        wait = 0.1 if not held else max(0.0, held[0][0] - time.monotonic())
        if select.select([live], [], [], wait)[0]:
            q, source = live.recvfrom(65535)
            held.append((time.monotonic() + delay_ms / 1000, answer_to(q), source))
        while held and held[0][0] <= time.monotonic():
            _, a, source = held.popleft()
            live.sendto(a, source)


def serve_answers():
    answers.settimeout(0.1)
    while not stop.is_set():
        try:
            a = answers.recv(65535)
        except socket.timeout:
            continue
        if len(a) >= 2:
            answered.setdefault(struct.unpack("!H", a[:2])[0], time.monotonic())


def serve_silent():
    first.settimeout(0.1)
    while not stop.is_set():
        try:
            q = first.recv(65535)
        except socket.timeout:
            continue
        if len(q) > 13:
            dead_got.add(q[13:13 + q[12]])


threads = [threading.Thread(target=t, daemon=True) for t in
           (serve_live, serve_answers) + ((serve_silent,) if first else ())]
for t in threads:
    t.start()

with tempfile.TemporaryDirectory() as work:
    machine = os.path.join(work, "machine")
    install = os.path.join(machine, "opt/vellomir/")
    key = os.path.join(machine, "etc/registry/HKEY_LOCAL_MACHINE/Software/Kestrune/Vellomir")
    os.makedirs(install)
    os.makedirs(key)
    with open(os.path.join(key, "RootPath.REG_SZ"), "wb") as f:
        f.write(b'"' + install.encode() + b'"\0')
    listen = bound()
    listen_port = listen.getsockname()[1]
    listen.close()
    settings = {
        "ListenIP": "127.0.0.1", "ListenPort": listen_port,
        "ForwardDNSQueryToHost": f"127.0.0.1:{dead_port}, 127.0.0.1:{live.getsockname()[1]}",
        "SendDNSResponseToHost": "127.0.0.1",
        "SendDNSResponseToPort": answers.getsockname()[1],
        "DiscardLogSize": 0,
    }
    with open(os.path.join(install, "Vellomir.ini"), "w") as f:
        f.write("[Options]\r\n" + "".join(f"{k}={v}\r\n" for k, v in settings.items()))
    notify_path = os.path.join(work, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(10)
    err_path = os.path.join(work, "relay.stderr")
    env = {"VELLOMIR_ROOT": machine, "LC_ALL": "C", "PATH": "/usr/bin:/bin",
           "NOTIFY_SOCKET": notify_path}
    with open(err_path, "wb") as err:
        relay = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=err)
    try:
        try:
            while b"READY=1" not in notify.recv(4096):
                pass
        except socket.timeout:
            sys.exit("the relay did not get ready: " + open(err_path).read())

        client = bound()
        sent = []
        start = time.monotonic()
        for n in range(count):
            due = start + n * gap_ms / 1000
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            qid = (n + 1) & 0xFFFF
            sent.append(time.monotonic())
            client.sendto(query(qid, n), ("127.0.0.1", listen_port))
        deadline = time.monotonic() + 1.5
        while len(answered) < count and time.monotonic() < deadline:
            time.sleep(0.01)

        before = open(err_path).read().count("queries=")
        relay.send_signal(signal.SIGUSR1)
        line = ""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            lines = [l for l in open(err_path).read().splitlines() if "queries=" in l]
            if len(lines) > before:
                line = lines[-1].split(": ", 1)[-1]
                break
            time.sleep(0.05)
    finally:
        stop.set()
        relay.send_signal(signal.SIGTERM)
        try:
            relay.wait(5)
        except subprocess.TimeoutExpired:
            relay.kill()
            relay.wait()

latency = []  # per query: ms to the answer endpoint, or None when no answer came
for n in range(count):
    at = answered.get((n + 1) & 0xFFFF)
    latency.append(None if at is None else (at - sent[n]) * 1000)

print(f"relay {exe}; first upstream {dead} (127.0.0.1:{dead_port}), second answering"
      f"{f' after {delay_ms} ms' if delay_ms else ''}; {count} queries {gap_ms} ms apart")
if not quiet:
    print("query  sent ms  latency ms" + ("  to first" if first else ""))
    for n in range(count):
        shown = "no answer" if latency[n] is None else f"{latency[n]:.1f}"
        tried = ("  yes" if b"q%d" % n in dead_got else "  no") if first else ""
        print(f"{n + 1:5d}  {(sent[n] - start) * 1000:7.1f}  {shown:>10}{tried}")

threshold = delay_ms + RETRY_FLOOR_MS
late = [n for n in range(count) if latency[n] is not None and latency[n] > threshold]
quick = [latency[n] for n in range(count) if latency[n] is not None and latency[n] <= threshold]
lost = [n for n in range(count) if latency[n] is None]


def spread(values):
    values = sorted(values)
    return (f"median {statistics.median(values):.1f} ms, min {values[0]:.1f}, "
            f"max {values[-1]:.1f}")


print("summary:")
if late:
    last = late[-1]
    print(f"  {len(late)} queries waited for a retry (answered after more than {threshold} ms):"
          f" {spread([latency[n] for n in late])}")
    print(f"  the last of them was query {last + 1}, sent {(sent[last] - start) * 1000:.1f} ms"
          f" after the first: from then on the relay stopped trying the first upstream")
else:
    print("  no query waited for a retry")
if first:
    tried = [n for n in range(count) if b"q%d" % n in dead_got]
    later = [n + 1 for n in tried if not late or n > late[-1]]
    print(f"  the first upstream got {len(tried)} queries"
          + (f"; after the last retried one, only these (probes): {later}" if later else ""))
if quick:
    print(f"  {len(quick)} queries answered straight by the second: {spread(quick)}")
print(f"  {len(lost)} without an answer" + (f": {[n + 1 for n in lost][:20]}" if lost else ""))
print(f"  counters: {line or 'none came'}")
PY
