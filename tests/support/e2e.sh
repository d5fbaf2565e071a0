# shellcheck shell=bash
# Sourced by the end-to-end scripts (bash): the check helpers, the Linux peers on loopback and
# DNS queries sent from bash. The sourcing script sets WORK (its scratch folder) first, and
# LISTEN_PORT before it queries; the queries go to LISTEN_HOST, 127.0.0.1 unless it sets another
# address (::1).

SUPPORT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
T0=$(date +%s%N)
PEERS_PID=''
LISTEN_HOST=127.0.0.1

skip() {
  echo "SKIPPED: $*"
  exit 77
}
elapsed() { echo $((($(date +%s%N) - T0) / 1000000)); }
step() { echo "[$(elapsed) ms] $*"; }
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "  ok   $what"
  else
    echo "  FAIL $what"
    failures=$((failures + 1))
  fi
}
quiet() { "$@" >/dev/null 2>&1; }
fails() { ! "$@" >/dev/null 2>&1; }
equals() {
  [[ "$1" == "$2" ]] && return
  echo "    got:  '$1'"
  echo "    want: '$2'"
  return 1
}
# Whether $1 is a whole number no greater than $2.
at_most() {
  [[ "$1" =~ ^[0-9]+$ ]] && (($1 <= $2)) && return
  echo "    got:  '$1'"
  echo "    want: at most $2"
  return 1
}

# Polls until `grep -q PATTERN FILE` holds, for at most SECONDS.
wait_grep() {
  local seconds=$1 pattern=$2 file=$3
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qF -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "    '$pattern' not in $(basename "$file")"
  return 1
}

# Polls until COUNT lines of FILE match PATTERN, for at most SECONDS.
wait_lines() {
  local seconds=$1 pattern=$2 count=$3 file=$4
  for ((i = 0; i < seconds * 10; i++)); do
    [[ "$(grep -c -- "$pattern" "$file" 2>/dev/null)" == "$count" ]] && return 0
    sleep 0.1
  done
  echo "    $(grep -c -- "$pattern" "$file" 2>/dev/null) lines match '$pattern' in $(basename "$file")"
  return 1
}

# COUNT UDP ports on 127.0.0.1 that are free now and stay clear of ports the system hands out
# meanwhile, on one line (support/free_ports.py says how).
free_ports() { python3 "$SUPPORT_DIR/free_ports.py" "$1"; }

# Starts the peers (support/peers.py) on UPSTREAM_PORT and ANSWER_PORT of HOST (127.0.0.1
# unless given) and waits until both are bound; they note what they see in $WORK/upstream.txt,
# $WORK/answers.txt and $WORK/upstream.state, which a new start begins afresh. With a fourth
# argument "tcp" the upstream also answers over TCP on its port, and notes the queries that come
# that way in $WORK/upstream-tcp.txt.
start_peers() {
  rm -f "$WORK/upstream.txt" "$WORK/answers.txt" "$WORK/upstream.state" "$WORK/upstream-tcp.txt"
  python3 "$SUPPORT_DIR/peers.py" "$1" "$2" "$WORK/upstream.txt" "$WORK/answers.txt" \
    "$WORK/upstream.state" "${3:-127.0.0.1}" ${4:+"$WORK/upstream-tcp.txt"} &
  PEERS_PID=$!
  # The upstream binds after the answer endpoint.
  wait_grep 10 bound "$WORK/upstream.state" >/dev/null
  [[ -z "${4:-}" ]] || wait_grep 10 listening "$WORK/upstream.state" >/dev/null
}
stop_peers() {
  [[ -n "$PEERS_PID" ]] || return 0
  kill "$PEERS_PID" 2>/dev/null
  wait "$PEERS_PID" 2>/dev/null
  PEERS_PID=
}

# NAME in DNS label form, as hex digits.
name_hex() {
  local label hex=
  local -a labels
  IFS=. read -ra labels <<<"$1"
  for label in "${labels[@]}"; do
    hex+=$(printf '%02x' "${#label}")$(printf '%s' "$label" | od -An -tx1 | tr -d ' \n')
  done
  echo "$hex"
}
# The bytes of an A query for NAME with transaction ID ID (four hex digits).
query_bytes() {
  local hex
  hex=${1}01000001000000000000$(name_hex "$2")0000010001
  printf '%b' "$(sed 's/../\\x&/g' <<<"$hex")"
}
# The same query with an OPT record of EDNS version VERSION (two hex digits) as its third
# argument.
query_edns_bytes() {
  local hex
  hex=${1}01000001000000000001$(name_hex "$2")0000010001000029100000${3}00000000
  printf '%b' "$(sed 's/../\\x&/g' <<<"$hex")"
}
# Sends that query to the relay's port, in bash alone: a Python start costs most of a second
# under wine's load, and this runs once per query. (Bash's /dev/udp takes an IPv6 address too.)
query() { query_bytes "$1" "$2" >"/dev/udp/$LISTEN_HOST/$LISTEN_PORT"; }
# Whether an answer with ID (hex) for NAME reached the answer endpoint within five seconds.
answered() {
  local hex
  hex=$(name_hex "$2")
  for ((i = 0; i < 50; i++)); do
    grep -q "^$1.*$hex" "$WORK/answers.txt" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "    no answer with ID $1 for $2 ($(strangers) strangers' datagrams left out by the peers)"
  return 1
}
# How many datagrams the peers left out as another program's (support/peers.py says which).
strangers() { grep -c '^stranger' "$WORK/upstream.state" 2>/dev/null || true; }
# Sends the query ID for NAME and waits for its answer, as `answered` does.
ask() { query "$1" "$2" && answered "$1" "$2"; }
# Waits until the service holds its listening port on LISTEN_HOST: it binds it once its
# thousand upstream sockets are open, which takes wine a few seconds.
wait_listening() {
  for ((i = 0; i < 300; i++)); do
    port_free "$LISTEN_PORT" "$LISTEN_HOST" || return 0
    sleep 0.1
  done
  echo "    port $LISTEN_PORT of $LISTEN_HOST still free after 30 s"
  return 1
}
upstream_count() { wc -l <"$WORK/upstream.txt" 2>/dev/null || echo 0; }
# How many of the queries the upstream got ask for NAME.
upstream_asked() { grep -c -- "$(name_hex "$1")" "$WORK/upstream.txt" 2>/dev/null; }
# The TTL, in decimal, of the last record of the last answer with ID (hex) that reached the
# answer endpoint, for an answer that ends with one address record, as the peers' answers do;
# "none" when there is no such answer.
answer_ttl() {
  local line
  line=$(grep "^$1" "$WORK/answers.txt" 2>/dev/null | tail -n 1)
  [[ ${#line} -ge 52 && "${line: -12}" == 0004c0000201 ]] || {
    echo none
    return
  }
  echo $((16#${line: -20:8}))
}
# Whether the local UDP port can be bound on HOST (127.0.0.1 unless given) by a Linux socket,
# so that it is free for anyone there.
port_free() {
  python3 -c 'import socket, sys
host = sys.argv[2]
socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM).bind((host, int(sys.argv[1])))' \
    "$1" "${2:-127.0.0.1}" 2>/dev/null
}
