#!/usr/bin/env bash
# Vellomir side by side with common caching DNS forwarders, measured with dnsperf on loopback.
#
# Usage:
#   cmake --preset release && cmake --build --preset release --target vellomir vellomir_bench_upstream
#   bench/compare.sh [--quick] [--runs N] [--seconds S] [--only NAME[,NAME...]]
#                    [--vellomir PATH] [--upstream PATH] [--settings FILE] [--out FILE]
#                    [--pin-relay CPUS] [--pin-collector CPUS]
#
#   --quick      one short run of everything (2 s each, smaller name sets): proves the script
#                works; prints its table and writes it only where --out says
#   --runs N     measurements per row (default 3); a row shows the run with the median qps
#   --seconds S  length of each measured dnsperf run (default 10)
#   --only NAME  only these rows: a server (vellomir, vellomir-log, vellomir-dnstap, dnsmasq,
#                unbound, unbound2, dnsdist, ceiling) or a workload (hit, miss, delay, wide, memory); the reflector
#                is always measured, since every row is given as a share of it
#   --vellomir   the relay binary (default build/release/vellomir, else build/linux/vellomir)
#   --upstream   the bench upstream (default build/release/bench/vellomir_bench_upstream, else
#                build/linux/bench/...)
#   --settings FILE  more [Options] lines for Vellomir's Vellomir.ini (KEY=VALUE, one a line),
#                appended to the bench's own, to measure with a setting on (AllowFrom, say)
#   --out FILE   where the table goes (default bench/RESULTS.md; with --quick, nowhere)
#   --pin-relay CPUS      runs Vellomir under taskset -c CPUS (say 14, with the script itself
#                under taskset -c 12,13), so that its rows do not share a CPU with dnsperf
#   --pin-collector CPUS  the same for the dnstap rows' collector (fstrm_capture)
#
# It installs nothing. It needs the Debian packages dnsperf, dnsmasq, unbound, dnsdist,
# dnsutils (dig), iproute2 (ss) and python3, and the two binaries; it names what is missing and
# exits 1. Everything runs on 127.0.0.1, on ports taken free by binding port 0; everything it
# starts is stopped by PID when it ends, and every run is bounded in time.
#
# Every server is started fresh for each measurement, as a caching forwarder with logging off
# to one of the bench upstreams (bench/upstream.cpp, which answers any query with one A record).
# dnsperf runs closed loop from one socket (-c 1), 100 queries outstanding unless said:
#   hit     a thousand names asked over and over, after one warm-up pass through them
#   miss    distinct names, never asked before: every query is forwarded to the instant upstream
#   delay   distinct names, the upstream holding each answer 2 ms
#   wide    distinct names, the upstream holding each answer 20 ms, 2,000 queries outstanding
#   vellomir-log  hit and miss again, Vellomir with its activity log on
#   vellomir-dnstap  hit and miss again, Vellomir with its dnstap stream on, to a collector that
#           keeps up (fstrm_capture on a unix socket, writing to a file in the work folder); it
#           needs fstrm-bin, and the report gives the stream's drops (dnstap-dropped) per run
#   ceiling dnsperf straight at the instant, 2 ms and 20 ms upstreams (the latter with -q 2000),
#           at the instant one from two dnsperf at once (it is not what limits the others), and
#           at the reflector, which sends each datagram back as it came: the most the machine's
#           loopback gives one dnsperf socket
#   memory  Vellomir's resident size before and after a miss pass over a million distinct names,
#           with a hit pass after it to show the cache holds every one
# Vellomir never answers the sender; it answers to dnsperf's fixed local port (dnsperf -x PORT),
# which is where dnsperf listens. The others answer dnsperf directly.
#
# Latency percentiles: dnsperf 2.10 prints none, but with -v it prints one line per answer with
# its latency. Each measurement is a plain run (queries per second, losses, mean latency, CPU)
# and then a verbose run half as long on the same server, fresh names where they must be fresh,
# whose lines give the 99th percentile over the answered queries. The verbose run is kept apart
# since its line per answer costs dnsperf about a third more CPU per query.
# CPU time per query is the server process's utime+stime (/proc/PID/stat, all its threads)
# across the run, divided by the queries answered.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)

quick=0
runs=3
seconds=10
only=""
vellomir=""
upstream_bin=""
extra_settings=""
pin_relay=()
pin_collector=()
out=""
out_given=0
while (($#)); do
  case $1 in
    --quick) quick=1 ;;
    --runs) runs=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --only) only=$2; shift ;;
    --vellomir) vellomir=$2; shift ;;
    --upstream) upstream_bin=$2; shift ;;
    --settings) extra_settings=$2; shift ;;
    --out) out=$2; out_given=1; shift ;;
    --pin-relay) pin_relay=(taskset -c "$2"); shift ;;
    --pin-collector) pin_collector=(taskset -c "$2"); shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[[ -z $extra_settings || -r $extra_settings ]] || {
  echo "compare.sh: --settings $extra_settings is not a readable file" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ ]] || {
  echo "compare.sh: --runs and --seconds take a positive whole number" >&2; exit 2; }

distinct_names=1000000
memory_names=1000000
if ((quick)); then
  runs=1
  seconds=2
  distinct_names=300000
  memory_names=100000
fi
((out_given || quick)) || out=$here/RESULTS.md

if [[ -z $vellomir ]]; then
  for candidate in "$repo/build/release/vellomir" "$repo/build/linux/vellomir"; do
    [[ -x $candidate ]] && { vellomir=$candidate; break; }
  done
fi
if [[ -z $upstream_bin ]]; then
  for candidate in "$repo/build/release/bench/vellomir_bench_upstream" \
                   "$repo/build/linux/bench/vellomir_bench_upstream"; do
    [[ -x $candidate ]] && { upstream_bin=$candidate; break; }
  done
fi

missing=()
for tool in dnsperf:dnsperf dnsmasq:dnsmasq unbound:unbound dnsdist:dnsdist dig:dnsutils \
            ss:iproute2 python3:python3 timeout:coreutils; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool%%:*} (Debian package ${tool#*:})")
done
[[ -n $vellomir && -x $vellomir ]] ||
  missing+=("the relay binary (cmake --build --preset release --target vellomir, or --vellomir PATH)")
[[ -n $upstream_bin && -x $upstream_bin ]] ||
  missing+=("the bench upstream (cmake --build --preset release --target vellomir_bench_upstream)")
if ((${#missing[@]})); then
  echo "compare.sh: missing:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi

wanted() {  # wanted SERVER WORKLOAD: is this row asked for?
  [[ -z $only ]] && return 0
  local name
  for name in ${only//,/ }; do
    [[ $name == "$1" || $name == "$2" ]] && return 0
  done
  return 1
}

work=$(mktemp -d /tmp/vellomir-compare.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [[ ${KEEP:-0} == 1 ]]; then echo "compare.sh: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

forget_pid() {
  local kept=() pid
  for pid in "${pids[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

stop_pid() {  # TERM, up to 5 s to end (Vellomir drains for up to 1 s), then KILL
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
}

# --- numbers: a small helper, so that bash only runs things -----------------------------------
helper=$work/helper.py
cat >"$helper" <<'PY'
import math, os, socket, sys

def free_port():
    # Free for UDP and TCP alike: the peers listen on both.
    while True:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("0.0.0.0", 0))
        port = u.getsockname()[1]
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            t.bind(("0.0.0.0", port))
            return port
        except OSError:
            pass
        finally:
            u.close()
            t.close()

def udp_free(port):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        u.close()

def wire_size(name):
    return sum(1 + len(label) for label in name.split(".")) + 1

def names(path, count, prefix, suffix, digits):
    with open(path, "w") as f:
        for i in range(count):
            f.write(f"{prefix}{i:0{digits}d}.{suffix} A\n")
    # The upstream's answer: header, the question echoed, one A record behind a name pointer.
    print(12 + wire_size(f"{prefix}{0:0{digits}d}.{suffix}") + 4 + 16)

def parse(path):
    """One dnsperf -v output: sent, completed, lost, qps, mean and 99th-percentile latency (s)."""
    summary, latencies = {}, []
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("> "):
                fields = line.split()
                if len(fields) >= 5 and fields[1] not in ("T", "I"):
                    latencies.append(float(fields[-1]))
                continue
            key, sep, value = line.strip().partition(":")
            if sep:
                summary[key.strip()] = value.split()[0] if value.split() else ""
    latencies.sort()
    p99 = latencies[max(0, math.ceil(0.99 * len(latencies)) - 1)] if latencies else float("nan")
    values = [summary.get("Queries sent", "0"), summary.get("Queries completed", "0"),
              summary.get("Queries lost", "0"), summary.get("Queries per second", "0"),
              summary.get("Average Latency (s)", "nan"), repr(p99)]
    print("\t".join(values))

def fmt_count(x):
    return f"{x:,.0f}"

def table(results, reflector_key):
    rows = {}
    order = []
    with open(results) as f:
        for line in f:
            key, label, workload, q, run, sent, done, lost, qps, avg, p99, cpu_us, up_pct, \
                drops = line.rstrip("\n").split("\t")
            if key not in rows:
                rows[key] = []
                order.append(key)
            rows[key].append(dict(label=label, workload=workload, q=q, sent=int(sent),
                                  done=int(done), lost=int(lost), qps=float(qps),
                                  avg=float(avg), p99=float(p99), cpu=float(cpu_us),
                                  up=float(up_pct), drops=int(drops)))
    median = {}
    for key, runs in rows.items():
        runs.sort(key=lambda r: r["qps"])
        median[key] = dict(runs[(len(runs) - 1) // 2], n=len(runs))
    reflector = median.get(reflector_key, {}).get("qps", 0.0)
    lines = []
    lines.append("| workload | server | -q | queries/s | lost | avg ms | p99 ms | "
                 "server CPU µs/query | upstream CPU % | UDP drops | of reflector | runs |")
    lines.append("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for key in order:
        r = median[key]
        share = f"{r['qps'] / reflector:.2f}" if reflector else "-"
        up = f"{r['up']:.0f}" if r["up"] >= 0 else "-"
        lines.append(f"| {r['workload']} | {r['label']} | {r['q']} | {fmt_count(r['qps'])} | "
                     f"{fmt_count(r['lost'])} | {r['avg'] * 1e3:.3f} | {r['p99'] * 1e3:.3f} | "
                     f"{r['cpu']:.2f} | {up} | {fmt_count(r['drops'])} | {share} | {r['n']} |")
    best = []
    for workload in ("hit", "miss", "delay", "wide"):
        ours = median.get(f"{workload}:vellomir")
        peers = [(median[k]["qps"], median[k]["label"]) for k in order
                 if k.startswith(workload + ":") and k.split(":")[1] not in
                 ("vellomir", "vellomir-log", "vellomir-dnstap")]
        if ours and peers:
            top = max(peers)
            best.append(f"| {workload} | {fmt_count(ours['qps'])} | {top[1]} | "
                        f"{fmt_count(top[0])} | {ours['qps'] / top[0]:.2f} |"
                        if top[0] else f"| {workload} | - | - | - | - |")
    text = "\n".join(lines) + "\n"
    if best:
        text += ("\nVellomir against the fastest of the others, per workload (median queries/s):\n\n"
                 "| workload | Vellomir | best peer | its queries/s | Vellomir / best |\n"
                 "|---|--:|---|--:|--:|\n" + "\n".join(best) + "\n")
    sys.stdout.write(text)

if __name__ == "__main__":
    verb = sys.argv[1]
    if verb == "port":
        print(free_port())
    elif verb == "udp-free":
        sys.exit(0 if udp_free(int(sys.argv[2])) else 1)
    elif verb == "names":
        names(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif verb == "parse":
        parse(sys.argv[2])
    elif verb == "held":
        # The upstream's counter line: pairs of a name and a number.
        fields = sys.stdin.read().split()
        v = dict(zip(fields[0::2], fields[1::2]))
        if int(v["received"]) == 0:
            print("unused")
        else:
            print(f"{int(v['answered']):,} answers, sent {float(v['late_mean_us']) / 1e3:.3f} ms "
                  f"after their deadline on average and {float(v['late_max_us']) / 1e3:.1f} ms "
                  f"at most, {int(v['overflowed']):,} dropped")
    elif verb == "table":
        table(sys.argv[2], sys.argv[3])
PY
py() { python3 "$helper" "$@"; }

cpu_ticks() {  # utime + stime of every thread of PID, in clock ticks
  local stat
  stat=$(<"/proc/$1/stat")
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo $((${12} + ${13}))
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
now_ns() { date +%s%N; }
# Datagrams dropped for a full receive buffer, by any UDP socket on this machine.
udp_drops() { awk '/^Udp:/ {if (!n) {for (i = 2; i <= NF; i++) if ($i == "RcvbufErrors") n = i}
                          else print $n}' /proc/net/snmp; }
hz=$(getconf CLK_TCK)

# --- the upstreams ---------------------------------------------------------------------------
start_upstream() {  # start_upstream NAME ARGS...: sets UP_PID and UP_PORT
  local name=$1 i
  shift
  "$upstream_bin" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  UP_PID=$!
  pids+=("$UP_PID")
  for ((i = 0; i < 100; i++)); do
    UP_PORT=$(head -n 1 "$work/$name.out" 2>/dev/null || true)
    [[ -n $UP_PORT ]] && return 0
    sleep 0.05
  done
  echo "compare.sh: the upstream $name did not start: $(cat "$work/$name.err")" >&2
  exit 1
}

upstream_counters() {  # upstream_counters PID NAME: its counter line, asked for by SIGUSR1
  local before i
  before=$(wc -l <"$work/$2.out")
  kill -USR1 "$1"
  for ((i = 0; i < 100; i++)); do
    (($(wc -l <"$work/$2.out") > before)) && break
    sleep 0.02
  done
  tail -n 1 "$work/$2.out"
}

start_upstream instant
instant_pid=$UP_PID instant_port=$UP_PORT
start_upstream hold2 --hold-ms 2
hold2_pid=$UP_PID hold2_port=$UP_PORT
start_upstream hold20 --hold-ms 20
hold20_pid=$UP_PID hold20_port=$UP_PORT
start_upstream reflector --reflect
reflector_pid=$UP_PID reflector_port=$UP_PORT

# --- the servers -----------------------------------------------------------------------------
wait_listening() {  # wait_listening PORT PID: until the UDP port is bound, at most 10 s
  local i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$2" 2>/dev/null || return 1
    [[ -n $(ss -Hauln "sport = :$1") ]] && return 0
    sleep 0.05
  done
  return 1
}

wait_answering() {  # wait_answering PORT PID: until it answers a query, at most 10 s
  local i
  for ((i = 0; i < 20; i++)); do
    kill -0 "$2" 2>/dev/null || return 1
    [[ $(dig +tries=1 +timeout=1 +short @127.0.0.1 -p "$1" ready.bench.example A 2>/dev/null) == \
       192.0.2.1 ]] && return 0
    sleep 0.2
  done
  return 1
}

serial=0
CAP_PID=""
start_collector() {  # start_collector DIR: fstrm_capture on DIR/tap.sock; sets CAP_PID
  "${pin_collector[@]}" fstrm_capture -t protobuf:dnstap.Dnstap -u "$1/tap.sock" \
    -w "$1/tap.fstrm" >"$1/capture.log" 2>&1 &
  CAP_PID=$!
  pids+=("$CAP_PID")
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q 'opened output file' "$1/capture.log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "compare.sh: fstrm_capture did not start:" >&2
  cat "$1/capture.log" >&2
  exit 1
}

# start_vellomir UPSTREAM_PORT LOG(0|1) [DNSTAP(0|1)]: sets SRV_PID SRV_PORT SRV_ANSWER, and
# CAP_PID for a stream
start_vellomir() {
  local dir install key log="" tap=""
  for _ in 1 2 3 4 5; do
    dir=$work/vellomir-$((++serial))
    install=$dir/opt/vellomir/
    key=$dir/etc/registry/HKEY_LOCAL_MACHINE/Software/Kestrune/Vellomir
    mkdir -p "$install" "$key"
    printf '"%s"\0' "$install" >"$key/RootPath.REG_SZ"
    (($2)) && log=${install}relay.log
    if ((${3:-0})); then
      [[ -z $CAP_PID ]] || stop_pid "$CAP_PID"
      start_collector "$dir"
      tap="DnstapSocket=unix:$dir/tap.sock"
    fi
    SRV_PORT=$(py port)
    SRV_ANSWER=$(py port)
    cat >"$install/Vellomir.ini" <<EOF
[Options]
LogFile=$log
ListenIP=127.0.0.1
ListenPort=$SRV_PORT
ForwardDNSQueryToHost=127.0.0.1
ForwardDNSQueryToPort=$1
SendDNSResponseToHost=127.0.0.1
SendDNSResponseToPort=$SRV_ANSWER
DiscardLogSize=2000000
DiscardLogBytes=0
DiscardLogCleanSeconds=1000000
$tap
EOF
    [[ -z $extra_settings ]] || cat "$extra_settings" >>"$install/Vellomir.ini"
    VELLOMIR_ROOT=$dir "${pin_relay[@]}" "$vellomir" >"$dir/stdout" 2>"$dir/stderr" &
    SRV_PID=$!
    pids+=("$SRV_PID")
    if ! wait_listening "$SRV_PORT" "$SRV_PID"; then
      # Another program took the free port between its pick and the bind: pick again.
      if ! kill -0 "$SRV_PID" 2>/dev/null && grep -q 'bereits benutzt' "$dir/stderr"; then
        continue
      fi
      echo "compare.sh: Vellomir did not start listening; its output:" >&2
      cat "$dir/stdout" "$dir/stderr" "$log" >&2 2>/dev/null || true
      exit 1
    fi
    # Its 1,024 upstream sockets take ports of the system's choosing, which may include the one
    # picked for dnsperf: then pick again.
    py udp-free "$SRV_ANSWER" && return 0
    stop_pid "$SRV_PID"
  done
  echo "compare.sh: no free answer port beside Vellomir after 5 tries" >&2
  exit 1
}

start_dnsmasq() {  # start_dnsmasq UPSTREAM_PORT: sets SRV_PID SRV_PORT
  SRV_PORT=$(py port)
  # 10,000 names is dnsmasq's own ceiling for its cache.
  dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
    --server="127.0.0.1#$1" --listen-address=127.0.0.1 --bind-interfaces --port="$SRV_PORT" \
    --cache-size=10000 --dns-forward-max=10000 --user=root --group=root --pid-file= \
    --log-facility=- >"$work/dnsmasq.log" 2>&1 &
  SRV_PID=$!
  pids+=("$SRV_PID")
  wait_answering "$SRV_PORT" "$SRV_PID" || {
    echo "compare.sh: dnsmasq did not answer:" >&2; cat "$work/dnsmasq.log" >&2; exit 1; }
}

start_unbound() {  # start_unbound UPSTREAM_PORT THREADS: sets SRV_PID SRV_PORT
  SRV_PORT=$(py port)
  local conf=$work/unbound.conf reuseport=yes
  # With one dnsperf socket, SO_REUSEPORT would hash every query to the same thread; two
  # threads reading one socket share the load instead.
  (($2 > 1)) && reuseport=no
  cat >"$conf" <<EOF
server:
  interface: 127.0.0.1
  port: $SRV_PORT
  do-ip6: no
  num-threads: $2
  so-reuseport: $reuseport
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "$work"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  log-queries: no
  log-replies: no
  do-not-query-localhost: no
  module-config: "iterator"
  access-control: 127.0.0.0/8 allow
  msg-cache-size: 512m
  rrset-cache-size: 1g
  key-cache-size: 4m
  num-queries-per-thread: 4096
  outgoing-range: 8192
  so-rcvbuf: 4m
  so-sndbuf: 4m
remote-control:
  control-enable: no
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@$1
EOF
  unbound -d -c "$conf" >"$work/unbound.log" 2>&1 &
  SRV_PID=$!
  pids+=("$SRV_PID")
  wait_answering "$SRV_PORT" "$SRV_PID" || {
    echo "compare.sh: unbound did not answer:" >&2; cat "$work/unbound.log" >&2; exit 1; }
}

start_dnsdist() {  # start_dnsdist UPSTREAM_PORT: sets SRV_PID SRV_PORT
  SRV_PORT=$(py port)
  cat >"$work/dnsdist.conf" <<EOF
setLocal("127.0.0.1:$SRV_PORT")
setSecurityPollSuffix("")
setMaxUDPOutstanding(65535)
-- Its own knobs for load: socket buffers as large as unbound's, and batched receives.
setUDPSocketBufferSizes(4194304, 4194304)
setUDPMultipleMessagesVectorSize(64)
newServer({address="127.0.0.1:$1"})
getPool(""):setCache(newPacketCache(2000000, {maxTTL=86400}))
EOF
  dnsdist --supervised --disable-syslog -C "$work/dnsdist.conf" >"$work/dnsdist.log" 2>&1 &
  SRV_PID=$!
  pids+=("$SRV_PID")
  wait_answering "$SRV_PORT" "$SRV_PID" || {
    echo "compare.sh: dnsdist did not answer:" >&2; cat "$work/dnsdist.log" >&2; exit 1; }
}

start_server() {  # start_server SERVER UPSTREAM_PORT
  SRV_ANSWER=""
  case $1 in
    vellomir) start_vellomir "$2" 0 ;;
    vellomir-log) start_vellomir "$2" 1 ;;
    vellomir-dnstap) start_vellomir "$2" 0 1 ;;
    dnsmasq) start_dnsmasq "$2" ;;
    unbound) start_unbound "$2" 1 ;;
    unbound2) start_unbound "$2" 2 ;;
    dnsdist) start_dnsdist "$2" ;;
  esac
}

declare -A label=(
  [vellomir]="Vellomir" [vellomir-log]="Vellomir, log on"
  [vellomir-dnstap]="Vellomir, dnstap on" [dnsmasq]="dnsmasq"
  [unbound]="unbound, 1 thread" [unbound2]="unbound, 2 threads" [dnsdist]="dnsdist"
  [instant]="instant upstream" [instant2]="instant upstream, two dnsperf at once"
  [hold2]="2 ms upstream" [hold20]="20 ms upstream" [reflector]="reflector"
)

# --- the name sets ---------------------------------------------------------------------------
echo "compare.sh: writing the name sets in $work" >&2
py names "$work/hit.txt" 1000 hit bench.example 4 >/dev/null
py names "$work/distinct.txt" "$distinct_names" q bench.example 7 >/dev/null
py names "$work/distinct2.txt" "$distinct_names" v bench.example 7 >/dev/null
# Names whose answer from the upstream is 60 bytes, for the memory figure.
memory_answer=$(py names "$work/memory.txt" "$memory_names" m vellomir.example 8)

# --- one measurement -------------------------------------------------------------------------
results=$work/results.tsv
: >"$results"
failures=()
tap_drops=()

dnsperf_run() {  # dnsperf_run OUT PORT QUEUE ARGS...: one bounded dnsperf run
  local out=$1 port=$2 queue=$3
  shift 3
  timeout -k 5 $((seconds + 60)) dnsperf -s 127.0.0.1 -p "$port" -c 1 -T 1 -q "$queue" -t 2 \
    -b 4096 "$@" >"$out" 2>&1 || true
}

# The percentile comes from a second, verbose run: -v writes one line per answer, which costs
# dnsperf a write(2) each and so would lower the very queries per second being measured.
verbose_seconds=$((seconds / 2 > 1 ? seconds / 2 : 1))

record() {  # record KEY LABEL WORKLOAD QUEUE RUN OUT VERBOSE_OUT CPU_TICKS UPSTREAM_TICKS WALL_NS DROPS
  local sent answered lost qps avg p99 cpu_us up_pct
  IFS=$'\t' read -r sent answered lost qps avg _ <<<"$(py parse "$6")"
  p99=$(py parse "$7" | cut -f6)
  cpu_us=$(python3 -c "print(f'{$8 / $hz * 1e6 / max($answered, 1):.3f}')")
  up_pct=$(python3 -c "print(f'{$9 / $hz * 1e11 / ${10}:.1f}')")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" \
    "$sent" "$answered" "$lost" "$qps" "$avg" "$p99" "$cpu_us" "$up_pct" "${11}" >>"$results"
  printf '  %-10s %-40s run %s: %10.0f q/s, %s lost, p99 %.3f ms\n' "$3" "$2" "$5" "$qps" \
    "$lost" "$(python3 -c "print(float('$p99') * 1e3)")" >&2
  if ((answered == 0)); then failures+=("$3 / $2 run $5: no query answered"); fi
}

measure_server() {  # measure_server SERVER WORKLOAD RUN
  local server=$1 workload=$2 run=$3 up_port up_pid queue=100 out vout s0 s1 u0 u1 t0 t1 d0 d1
  local main=() verbose=()
  case $workload in
    hit | miss) up_port=$instant_port up_pid=$instant_pid ;;
    delay) up_port=$hold2_port up_pid=$hold2_pid ;;
    wide) up_port=$hold20_port up_pid=$hold20_pid queue=2000 ;;
  esac
  if [[ $workload == hit ]]; then
    main=(-l "$seconds" -d "$work/hit.txt")
    verbose=(-l "$verbose_seconds" -d "$work/hit.txt")
  else
    # Distinct names are asked once each: one pass through a set, or the time limit; the
    # verbose run has a set of its own.
    main=(-n 1 -l "$seconds" -d "$work/distinct.txt")
    verbose=(-n 1 -l "$verbose_seconds" -d "$work/distinct2.txt")
  fi
  start_server "$server" "$up_port"
  local answer=()
  [[ -n $SRV_ANSWER ]] && answer=(-x "$SRV_ANSWER")
  out=$work/dnsperf.out vout=$work/dnsperf-verbose.out
  if [[ $workload == hit ]]; then
    dnsperf_run "$out" "$SRV_PORT" 100 "${answer[@]}" -n 1 -l 30 -d "$work/hit.txt"
    local warm
    warm=$(py parse "$out" | cut -f2)
    ((warm == 1000)) || failures+=("hit / ${label[$server]} run $run: warm-up answered $warm of 1000")
  fi
  s0=$(cpu_ticks "$SRV_PID") u0=$(cpu_ticks "$up_pid") t0=$(now_ns) d0=$(udp_drops)
  dnsperf_run "$out" "$SRV_PORT" "$queue" "${answer[@]}" "${main[@]}"
  s1=$(cpu_ticks "$SRV_PID") u1=$(cpu_ticks "$up_pid") t1=$(now_ns) d1=$(udp_drops)
  dnsperf_run "$vout" "$SRV_PORT" "$queue" "${answer[@]}" -v "${verbose[@]}"
  record "$workload:$server" "${label[$server]}" "$workload" "$queue" "$run" "$out" "$vout" \
    $((s1 - s0)) $((u1 - u0)) $((t1 - t0)) $((d1 - d0))
  if [[ $server == vellomir-dnstap ]]; then
    # The counters line that SIGUSR1 writes says what the stream dropped.
    kill -USR1 "$SRV_PID" 2>/dev/null || true
    sleep 0.3
    local dropped
    dropped=$(grep -o 'dnstap-dropped=[0-9]*' "$work/vellomir-$serial/stderr" | tail -n 1)
    tap_drops+=("$workload run $run: ${dropped:-dnstap-dropped=?}")
  fi
  stop_pid "$SRV_PID"
  if [[ -n $CAP_PID ]]; then
    stop_pid "$CAP_PID"
    CAP_PID=""
  fi
  rm -f "$work"/vellomir-*/opt/vellomir/relay.log "$work"/vellomir-*/tap.fstrm
}

measure_ceiling() {  # measure_ceiling NAME PID PORT QUEUE RUN: dnsperf straight at an upstream
  local out=$work/dnsperf.out vout=$work/dnsperf-verbose.out s0 s1 t0 t1 d0 d1
  s0=$(cpu_ticks "$2") t0=$(now_ns) d0=$(udp_drops)
  dnsperf_run "$out" "$3" "$4" -l "$seconds" -d "$work/hit.txt"
  s1=$(cpu_ticks "$2") t1=$(now_ns) d1=$(udp_drops)
  dnsperf_run "$vout" "$3" "$4" -v -l "$verbose_seconds" -d "$work/hit.txt"
  record "ceiling:$1" "${label[$1]}" ceiling "$4" "$5" "$out" "$vout" $((s1 - s0)) \
    $((s1 - s0)) $((t1 - t0)) $((d1 - d0))
}

two_clients() {  # two_clients OUT ARGS...: two dnsperf at once at the instant upstream, added up
  local out=$1 pa pb
  shift
  dnsperf_run "$out.a" "$instant_port" 100 "$@" &
  pa=$!
  pids+=("$pa")
  dnsperf_run "$out.b" "$instant_port" 100 "$@" &
  pb=$!
  pids+=("$pb")
  wait "$pa" "$pb" || true
  forget_pid "$pa"
  forget_pid "$pb"
  # One output with both runs' counts added and both runs' latency lines.
  python3 - "$out.a" "$out.b" >"$out" <<'PY'
import sys
totals, means = {}, []
counted = ("Queries sent", "Queries completed", "Queries lost", "Queries per second")
for path in sys.argv[1:]:
    for line in open(path, errors="replace"):
        if line.startswith("> "):
            sys.stdout.write(line)
            continue
        key, sep, value = line.strip().partition(":")
        key = key.strip()
        if sep and key in counted:
            totals[key] = totals.get(key, 0) + float(value.split()[0])
        elif sep and key == "Average Latency (s)":
            means.append(float(value.split()[0]))
for key in counted:
    print(f"{key}: {totals.get(key, 0):f}" if key == counted[-1] else
          f"{key}: {totals.get(key, 0):.0f}")
print(f"Average Latency (s): {sum(means) / max(len(means), 1):f}")
PY
}

measure_two_clients() {  # RUN: is the instant upstream what limits one dnsperf?
  local out=$work/dnsperf.out vout=$work/dnsperf-verbose.out s0 s1 t0 t1 d0 d1
  s0=$(cpu_ticks "$instant_pid") t0=$(now_ns) d0=$(udp_drops)
  two_clients "$out" -l "$seconds" -d "$work/hit.txt"
  s1=$(cpu_ticks "$instant_pid") t1=$(now_ns) d1=$(udp_drops)
  two_clients "$vout" -v -l "$verbose_seconds" -d "$work/hit.txt"
  record "ceiling:instant2" "${label[instant2]}" ceiling 100 "$1" "$out" "$vout" \
    $((s1 - s0)) $((s1 - s0)) $((t1 - t0)) $((d1 - d0))
}

# --- the memory figure -----------------------------------------------------------------------
memory_text=""
measure_memory() {
  local up_pid up_port rss0 rss1 rss2 c0 c1 c2 out=$work/dnsperf.out answered1 lost1 answered2 lost2
  start_upstream memory
  up_pid=$UP_PID up_port=$UP_PORT
  start_vellomir "$up_port" 0
  sleep 0.5
  rss0=$(rss_kb "$SRV_PID")
  c0=$(upstream_counters "$up_pid" memory | awk '{print $2}')
  echo "  memory     Vellomir: $memory_names distinct names, then the same again" >&2
  dnsperf_run "$out" "$SRV_PORT" 100 -x "$SRV_ANSWER" -n 1 -l 600 -d "$work/memory.txt"
  IFS=$'\t' read -r _ answered1 lost1 _ <<<"$(py parse "$out")"
  sleep 0.5
  rss1=$(rss_kb "$SRV_PID")
  c1=$(upstream_counters "$up_pid" memory | awk '{print $2}')
  dnsperf_run "$out" "$SRV_PORT" 100 -x "$SRV_ANSWER" -n 1 -l 600 -d "$work/memory.txt"
  IFS=$'\t' read -r _ answered2 lost2 _ <<<"$(py parse "$out")"
  rss2=$(rss_kb "$SRV_PID")
  c2=$(upstream_counters "$up_pid" memory | awk '{print $2}')
  stop_pid "$SRV_PID"
  stop_pid "$up_pid"
  memory_text=$(python3 - "$memory_names" "$memory_answer" "$rss0" "$rss1" "$rss2" \
    "$((c1 - c0))" "$((c2 - c1))" "$answered1" "$lost1" "$answered2" "$lost2" <<'PY'
import sys
n, size, rss0, rss1, rss2, fwd1, fwd2, answered1, lost1, answered2, lost2 = map(int, sys.argv[1:])
answers = n * size
grown = (rss1 - rss0) * 1024
print(f"Vellomir (DiscardLogSize=2000000, DiscardLogBytes=0) filled by one miss pass over {n:,} distinct names, "
      f"each answer {size} bytes ({answers / 2**20:.1f} MiB of answers in all):\n")
print("| | value |\n|---|--:|")
print(f"| resident before the load (VmRSS) | {rss0 / 1024:.1f} MiB |")
print(f"| resident after the miss pass | {rss1 / 1024:.1f} MiB |")
print(f"| resident after the hit pass | {rss2 / 1024:.1f} MiB |")
print(f"| growth per cached answer | {grown / n:.0f} bytes ({grown / answers:.2f} × the answer) |")
print(f"| resident after, against the answers' bytes | {rss1 * 1024 / answers:.2f} × |")
print(f"| miss pass: answered / lost / forwarded upstream | {answered1:,} / {lost1:,} / {fwd1:,} |")
print(f"| hit pass: answered / lost / forwarded upstream | {answered2:,} / {lost2:,} / {fwd2:,} |")
PY
)
  echo "$memory_text" >&2
  if ((answered1 != memory_names || answered2 != memory_names || c2 - c1 != 0)); then
    failures+=("memory: the cache did not hold every answer (see the table)")
  fi
}

# --- the runs --------------------------------------------------------------------------------
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
servers=(vellomir dnsmasq unbound unbound2 dnsdist)
for ((run = 1; run <= runs; run++)); do
  echo "compare.sh: round $run of $runs ($seconds s each)" >&2
  measure_ceiling reflector "$reflector_pid" "$reflector_port" 100 "$run"
  if wanted ceiling ceiling; then
    measure_ceiling instant "$instant_pid" "$instant_port" 100 "$run"
    measure_two_clients "$run"
    measure_ceiling hold2 "$hold2_pid" "$hold2_port" 100 "$run"
    measure_ceiling hold20 "$hold20_pid" "$hold20_port" 2000 "$run"
  fi
  for workload in hit miss delay wide; do
    for server in "${servers[@]}"; do
      wanted "$server" "$workload" && measure_server "$server" "$workload" "$run"
    done
    if [[ $workload == hit || $workload == miss ]] && wanted vellomir-log "$workload"; then
      measure_server vellomir-log "$workload" "$run"
    fi
    if [[ $workload == hit || $workload == miss ]] && wanted vellomir-dnstap "$workload"; then
      measure_server vellomir-dnstap "$workload" "$run"
    fi
  done
done
wanted memory memory && measure_memory
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

hold_report() {
  upstream_counters "$1" "$2" | py held
}
hold2_report=$(hold_report "$hold2_pid" hold2)
hold20_report=$(hold_report "$hold20_pid" hold20)

# --- the report ------------------------------------------------------------------------------
table=$(py table "$results" ceiling:reflector)
commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
version=$(sed -n 's/^project(vellomir VERSION \([^ ]*\).*/\1/p' "$repo/CMakeLists.txt")
report=$(cat <<EOF
# Vellomir beside dnsmasq, unbound and dnsdist

Made by \`bench/compare.sh$( ((quick)) && echo " --quick")\` (runs $runs, $seconds s each), $started.
The machine is shared with builds and other work, so these figures are indicative only: compare
rows of one table, not tables of different days. Load average before $load_before, after
$load_after.

- CPU: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; kernel $(uname -r)
- Vellomir $version (${vellomir#"$repo"/}, worktree at commit $commit); $(dnsperf -h 2>&1 | sed -n 's/^Version /dnsperf /p'); $(dnsmasq --version | awk 'NR == 1 {print "dnsmasq", $3}'); unbound $(unbound -V | sed -n 's/^Version //p'); $(dnsdist --version | head -n 1 | cut -d' ' -f1-2)

Each row is the run with the median queries per second of its $runs; its other columns are
that run's. dnsperf runs closed loop from one socket (\`-c 1 -T 1 -b 4096 -t 2\`), \`-q\` queries
outstanding, so the mean latency is about \`-q\` over the queries per second. Latencies are over
the answered queries; the 99th percentile comes from a verbose run (\`-v\`, a line per answer) of
$verbose_seconds s right after, on the same server and with fresh names: those lines cost dnsperf
about a third more CPU per query, so they are kept out of the run that counts. Server CPU is the
server's utime+stime over the run per answered query; upstream CPU is the upstream's busy share
of one core over the same run (for a ceiling row, the upstream is the server).
"UDP drops" counts the datagrams that any UDP socket on the machine dropped for a full receive
buffer during the run (RcvbufErrors in /proc/net/snmp; other work on the machine may add some).
"of reflector" is the row's queries per second over the reflector's, measured in the same
invocation.

The servers, each a caching forwarder to the bench upstream, logging off: Vellomir with
DiscardLogSize=2000000 and DiscardLogBytes=0 (and LogFile set for "log on"); dnsmasq with --cache-size=10000 (its
ceiling) and --dns-forward-max=10000; unbound with the iterator module alone, 512 MB message and
1 GB RRset caches, 4,096 queries per thread, 8,192 outgoing sockets and 4 MB socket buffers (two
threads share one listening socket, since with one dnsperf socket SO_REUSEPORT would give every
query to the same thread); dnsdist with a 2,000,000-entry packet cache, 4 MB socket buffers and
batched receives (vector 64).

$table

Held answers, over the whole invocation: the 2 ms upstream $hold2_report; the 20 ms upstream
$hold20_report. An answer is never sent before its deadline; it is late by the sending of the
answers due with it, one after another (a few µs each on loopback, and a closed loop makes them
come due in waves of up to \`-q\`), and by the upstream's waits for the CPU on a busy machine.

EOF
)
if ((${#tap_drops[@]})); then
  report+=$'\n\n'"The dnstap rows' drops: $(IFS=';'; echo "${tap_drops[*]}")."
fi
[[ -n $memory_text ]] && report+=$'\n\n## Memory\n\n'"$memory_text"
echo
echo "$report"
if [[ -n $out ]]; then
  printf '%s\n' "$report" >"$out"
  echo "compare.sh: wrote $out" >&2
fi
if ((${#failures[@]})); then
  echo "compare.sh: failed:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
