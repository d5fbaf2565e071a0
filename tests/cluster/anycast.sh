#!/usr/bin/env bash
# Three relays behind ECMP anycast, built from deploy/anycast/ on this one machine: network
# namespaces for a client, a router, three relay machines, an upstream and an answer endpoint,
# wired with veth pairs; BIRD in the router and in each relay machine with a BGP session over
# each link; the real executable and the health check in each relay machine. It checks that the
# router has a next hop for each relay, that a load of distinct queries from many source ports
# spreads over all three (15 % to 55 % each, by their counters) with exactly one answer each at
# the answer endpoint, that a relay stopped with SIGTERM is withdrawn within the health check's
# period and BIRD's reaction while the others take every query, and that a restarted relay gets
# its route and its share back. Nothing outside its own namespaces is touched; every process is
# stopped by its PID and every namespace removed, at the end and on failure. Skips (77) without
# root, ip, network namespaces or BIRD 2. KEEP=1 keeps the work folder.
#
# Usage: anycast.sh VELLOMIR_EXECUTABLE
set -euo pipefail
vellomir=$(realpath "${1:?usage: anycast.sh VELLOMIR_EXECUTABLE}")
here=$(cd "$(dirname "$0")" && pwd)
deploy=$here/../../deploy/anycast
peers=$here/anycast_peers.py

skip() { echo "SKIPPED: $*"; exit 77; }
((EUID == 0)) || skip "network namespaces need root"
command -v ip >/dev/null || skip "ip (iproute2) is missing"
command -v bird >/dev/null && command -v birdc >/dev/null || skip "BIRD 2 (bird2) is missing"
[[ $(bird --version 2>&1) == *"BIRD version 2."* ]] || skip "bird is not BIRD 2"

tag=vmc-$$
probe_ns=$tag-probe
ip netns add "$probe_ns" 2>/dev/null || skip "no network namespace can be made here"
ip netns del "$probe_ns"

# The health check's period and how long its probe may take: short, so that the test is short.
period=1
probe_timeout=0.5
# A withdrawal may take: the relay's stop, which takes effect at its next one-second tick; then
# up to a period until the check runs, its probe's time-out, and BIRD's reaction (a withdrawal
# message and a kernel route update: milliseconds, given a second here for a loaded machine).
withdraw_bound=$(python3 -c "print(1 + $period + $probe_timeout + 1)")
service=198.51.100.53
router_as=64512
relay_as=64600
queries=3000
rate=1000

work=$(mktemp -d)
namespaces=()
pids=()
cleanup() {
  local status=$?
  # In the reverse order of their start: each health check withdraws through its BIRD first.
  local n
  for ((n = ${#pids[@]} - 1; n >= 0; n--)); do
    kill "${pids[n]}" 2>/dev/null || true
    wait "${pids[n]}" 2>/dev/null || true
  done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if ((status != 0)); then
    for f in "$work"/*/health.log "$work"/*/relay.stderr "$work"/*/bird.log; do
      [[ -s $f ]] && { echo "== ${f#"$work"/}"; tail -n 20 "$f"; }
    done
  fi
  if [[ -n ${KEEP:-} ]]; then echo "kept $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() { echo "FAILED: $*"; exit 1; }
in_ns() { local ns=$1; shift; ip netns exec "$tag-$ns" "$@"; }
# Starts a process in a namespace with its output in a file; its PID lands in $started and in
# the list the cleanup stops. `ip netns exec` becomes the command itself, so the PID is its own.
start() {
  local ns=$1 out=$2; shift 2
  ip netns exec "$tag-$ns" "$@" >"$out" 2>&1 </dev/null &
  started=$!
  pids+=("$started")
}
# Polls a condition every 50 ms for at most $1 seconds.
wait_for() {
  local seconds=$1; shift
  local until=$((SECONDS + ${seconds%.*} + 1))
  until "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.05
  done
}
now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$(now) - $1:.2f}')"; }

new_ns() {
  ip netns add "$tag-$1"
  namespaces+=("$tag-$1")
  in_ns "$1" ip link set lo up
}
# A veth pair between two namespaces, each end with its address in a /30 and up.
link() {
  local a=$1 a_if=$2 a_addr=$3 b=$4 b_if=$5 b_addr=$6
  ip link add "$a_if" netns "$tag-$a" type veth peer name "$b_if" netns "$tag-$b"
  in_ns "$a" ip address add "$a_addr/30" dev "$a_if"
  in_ns "$b" ip address add "$b_addr/30" dev "$b_if"
  in_ns "$a" ip link set dev "$a_if" up
  in_ns "$b" ip link set dev "$b_if" up
}
# A template of deploy/anycast with its @NAME@ values given as NAME=VALUE arguments.
render() {
  local template=$1; shift
  local script=()
  for pair in "$@"; do script+=(-e "s|@${pair%%=*}@|${pair#*=}|g"); done
  sed "${script[@]}" "$deploy/$template"
}

# The network: the router in the middle, every other machine on a link of its own to it.
for ns in client router r1 r2 r3 upstream answers; do new_ns "$ns"; done
link router to-client 198.18.0.1 client uplink 198.18.0.2
link router to-upstream 198.18.2.1 upstream uplink 198.18.2.2
link router to-answers 198.18.3.1 answers uplink 198.18.3.2
for i in 1 2 3; do link router "to-r$i" "198.18.1$i.1" "r$i" uplink "198.18.1$i.2"; done
in_ns client ip route add default via 198.18.0.1
in_ns upstream ip route add default via 198.18.2.1
in_ns answers ip route add default via 198.18.3.1
in_ns router sysctl -q -w net.ipv4.ip_forward=1
in_ns router sysctl -q -w net.ipv4.fib_multipath_hash_policy=1 ||
  skip "the kernel cannot hash multipath routes by port (fib_multipath_hash_policy)"

# The peers.
mkdir -p "$work/peers"
answer_log=$work/peers/answers.log
: >"$answer_log"
start upstream "$work/peers/upstream.out" python3 "$peers" upstream 198.18.2.2 53
start answers "$work/peers/answers.out" python3 "$peers" answers 198.18.3.2 53 "$answer_log"

# The router's BIRD, with a session to each relay machine.
render bird-router.conf ROUTER_ID=198.18.0.1 ROUTER_AS=$router_as RELAY_AS=$relay_as \
       SERVICE_PREFIX=$service/32 >"$work/peers/bird.conf"
for i in 1 2 3; do
  echo "protocol bgp relay$i from vellomir_relay { neighbor 198.18.1$i.2; }" >>"$work/peers/bird.conf"
done
echo "log \"$work/peers/bird.log\" all;" >>"$work/peers/bird.conf"
start router "$work/peers/bird.out" bird -f -c "$work/peers/bird.conf" -s "$work/peers/bird.ctl" \
      -P "$work/peers/bird.pid"

# Each relay machine: the service address on its loopback, its own machine folder with the
# same settings, its BIRD, the relay and the health check.
declare -A relay_pid health_pid
start_relay() {
  local i=$1 m=$work/r$1
  start "r$i" "$m/relay.stderr" env VELLOMIR_ROOT="$m" "$vellomir"
  relay_pid[$i]=$started
  echo "$started" >"$m/relay.pid"
}
for i in 1 2 3; do
  m=$work/r$i
  install=$m/opt/vellomir/
  key=$m/etc/registry/HKEY_LOCAL_MACHINE/Software/Kestrune/Vellomir
  mkdir -p "$install" "$key"
  printf '"%s"\0' "$install" >"$key/RootPath.REG_SZ"
  render Vellomir.ini SERVICE_ADDRESS=$service UPSTREAM=198.18.2.2 ANSWER_HOST=198.18.3.2 \
         ANSWER_PORT=53 >"$install/Vellomir.ini"
  in_ns "r$i" ip address add "$service/32" dev lo
  in_ns "r$i" ip route add default via "198.18.1$i.1"
  render bird-relay.conf ROUTER_ID="198.18.1$i.2" ROUTER_ADDRESS="198.18.1$i.1" \
         ROUTER_AS=$router_as RELAY_AS=$relay_as SERVICE_PREFIX=$service/32 >"$m/bird.conf"
  echo "log \"$m/bird.log\" all;" >>"$m/bird.conf"
  start "r$i" "$m/bird.out" bird -f -c "$m/bird.conf" -s "$m/bird.ctl" -P "$m/bird.pid"
  start_relay "$i"
  start "r$i" "$m/health.log" python3 -u "$deploy/vellomir-anycast-health" \
        --pid-file "$m/relay.pid" --service "$service:53" --bird-socket "$m/bird.ctl" \
        --period "$period" --probe-timeout "$probe_timeout"
  health_pid[$i]=$started
done

# How many next hops the router's kernel has for the service address.
next_hops() {
  local route
  route=$(in_ns router ip -4 route show "$service/32")
  if [[ $route == *nexthop* ]]; then grep -c nexthop <<<"$route"
  elif [[ $route == *via* ]]; then echo 1
  else echo 0; fi
}
has_next_hops() { [[ $(next_hops) == "$1" ]]; }

# A relay's count of queries taken, from its metrics page (nothing while it cannot be read).
# Through bash's own TCP rather than a Python client, whose start costs a second on a busy machine.
queries_of() {
  in_ns "r$1" bash -c 'exec 3<>/dev/tcp/127.0.0.1/9153 &&
    printf "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" >&3 &&
    cat <&3' 2>/dev/null | awk '$1 == "vellomir_queries_total" { print $2 }'
}

# Sends a batch of $queries distinct queries from the client and checks that each ends in exactly
# one answer; then prints each relay's share of the queries it took meanwhile (probes included,
# one a period from each), and checks the bounds for the relays named.
declare -A share
batch() {
  local name=$1; shift
  local -A before
  local i total=0 first
  for i in "$@"; do before[$i]=$(queries_of "$i"); done
  first=$(wc -l <"$answer_log")
  in_ns client python3 "$peers" send "$service" 53 "$name" "$queries" "$rate"
  in_ns client python3 "$peers" check "$answer_log" "$first" "$name" "$queries" 20 ||
    fail "$name: not every query ended in exactly one answer"
  local -A taken
  for i in "$@"; do
    taken[$i]=$(( $(queries_of "$i") - before[$i] ))
    total=$((total + taken[$i]))
  done
  ((total >= queries)) || fail "$name: the relays took $total queries of $queries sent"
  for i in "$@"; do
    share[$i]=$((100 * taken[$i] / total))
    echo "$name: relay r$i took ${taken[$i]} of $total (${share[$i]} %)"
    ((share[$i] >= 15 && share[$i] <= 55)) ||
      fail "$name: relay r$i took ${share[$i]} % of the queries, not 15 % to 55 %"
  done
}

wait_for 30 has_next_hops 3 ||
  fail "the router has $(next_hops) next hops for $service after 30 s, not 3"
echo "the router has 3 next hops for $service"
in_ns router ip -4 route show "$service/32"

batch spread 1 2 3
spread="r1 ${share[1]} %, r2 ${share[2]} %, r3 ${share[3]} %"

# One relay stopped as systemd stops it: its route must go, and the others take every query.
stopped_at=$(now)
kill -TERM "${relay_pid[2]}"
wait_for 10 has_next_hops 2 || fail "the router still has $(next_hops) next hops 10 s after the stop"
withdrawn=$(elapsed "$stopped_at")
echo "r2 withdrawn ${withdrawn} s after its SIGTERM (bound ${withdraw_bound} s)"
python3 -c "import sys; sys.exit(not $withdrawn <= $withdraw_bound)" ||
  fail "the withdrawal took ${withdrawn} s, more than ${withdraw_bound} s"
wait "${relay_pid[2]}" || fail "r2 ended with status $? on SIGTERM"
batch failover 1 3

# Started again, it is announced once its probe goes upstream, and takes its share again.
restarted_at=$(now)
start_relay 2
wait_for 10 has_next_hops 3 || fail "the router has $(next_hops) next hops 10 s after the restart"
returned=$(elapsed "$restarted_at")
echo "r2 announced again ${returned} s after its start"
batch return 1 2 3

echo "anycast: spread $spread; withdrawn in ${withdrawn} s; back in ${returned} s"
