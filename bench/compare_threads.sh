# The threads mode of bench/compare.sh (compare.sh --threads LIST; see its --help): sourced by
# it once its options are read and its helpers and server starters are defined, so it uses
# their variables (runs, seconds, only, work, pids, ...) and functions (py, start_upstream,
# start_unbound, start_dnsdist, start_vellomir, stop_pid, cpu_ticks, wanted).
# shellcheck shell=bash
# The variables of compare.sh are set there; pin is read by its server starters.
# shellcheck disable=SC2154,SC2034

expand_cpus() {  # expand_cpus LIST: the CPUs of a taskset list (1-3,7), space-separated
  local part first last i cpus=()
  for part in ${1//,/ }; do
    if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]]; then
      first=${BASH_REMATCH[1]} last=${BASH_REMATCH[2]}
      for ((i = first; i <= last; i++)); do cpus+=("$i"); done
    elif [[ $part =~ ^[0-9]+$ ]]; then
      cpus+=("$part")
    else
      echo "compare.sh: $1 is not a CPU list (such as 1-6,9)" >&2
      exit 2
    fi
  done
  ((${#cpus[@]})) || { echo "compare.sh: the CPU list '$1' is empty" >&2; exit 2; }
  echo "${cpus[*]}"
}
comma_list() { local IFS=,; echo "$*"; }

# The CPUs this script may use, and the default split of them.
read -ra allowed <<<"$(expand_cpus "$(taskset -pc $$ | sed 's/.*: //')")"
cpu_count=${#allowed[@]}
if ((cpu_count >= 4)); then
  first=$((cpu_count >= 8 ? 1 : 0))
  upstream_share=$((cpu_count / 6 > 0 ? cpu_count / 6 : 1))
  rest=$((cpu_count - first - upstream_share))
  server_share=$(((rest + 1) / 2))
  default_server=$(comma_list "${allowed[@]:first:server_share}")
  default_load=$(comma_list "${allowed[@]:first + server_share:rest - server_share}")
  default_upstream=$(comma_list "${allowed[@]:cpu_count - upstream_share}")
else
  echo "compare.sh: only $cpu_count CPUs: servers, generator and upstream share them all" >&2
  default_server=$(comma_list "${allowed[@]}")
  default_load=$default_server default_upstream=$default_server
fi
read -ra server_set <<<"$(expand_cpus "${server_cpus:-$default_server}")"
read -ra load_set <<<"$(expand_cpus "${load_cpus:-$default_load}")"
read -ra upstream_set <<<"$(expand_cpus "${upstream_cpus:-$default_upstream}")"
for cpu in "${server_set[@]}" "${load_set[@]}" "${upstream_set[@]}"; do
  [[ " ${allowed[*]} " == *" $cpu "* ]] || {
    echo "compare.sh: CPU $cpu is not one this script may run on (${allowed[*]})" >&2; exit 2; }
done

load_threads=$((${#load_set[@]} > 64 ? 64 : ${#load_set[@]}))
sockets_per_thread=16
per_thread_outstanding=200
hit_names=1000
loadgen_pin=(taskset -c "$(comma_list "${load_set[@]}")")

# RelayThreads is passed only to a Vellomir that documents it: the binary's own tree's
# docs/settings.md, or this tree's.
vellomir_docs=$(cd "$(dirname "$vellomir")/../.." 2>/dev/null && pwd)/docs/settings.md
[[ -r $vellomir_docs ]] || vellomir_docs=$repo/docs/settings.md
relay_threads=0
grep -qw RelayThreads "$vellomir_docs" 2>/dev/null && relay_threads=1
user_settings=$extra_settings

if [[ $threads == auto ]]; then
  threads=""
  for ((n = 1; n < ${#server_set[@]}; n *= 2)); do threads+="$n,"; done
  threads+=${#server_set[@]}
fi
counts=()
skipped=()
for n in ${threads//,/ }; do
  if ((n > ${#server_set[@]})); then
    skipped+=("$n")
  else
    counts+=("$n")
  fi
done
((${#counts[@]})) || {
  echo "compare.sh: no thread count fits the ${#server_set[@]} server CPUs" >&2; exit 2; }
((${#skipped[@]} == 0)) ||
  echo "compare.sh: left out ${skipped[*]} threads: more than the ${#server_set[@]} server CPUs" >&2

echo "compare.sh: servers on CPUs $(comma_list "${server_set[@]}"), load generator on" \
  "$(comma_list "${load_set[@]}") ($load_threads threads), upstream on" \
  "$(comma_list "${upstream_set[@]}")" >&2
pin=(taskset -c "$(comma_list "${upstream_set[@]}")")
start_upstream instant --threads "${#upstream_set[@]}"
instant_pid=$UP_PID instant_port=$UP_PORT
pin=()

results=$work/threads.tsv
: >"$results"
failures=()

loadgen_run() {  # loadgen_run OUT PORT ARGS...: one bounded run of the generator, its line in OUT
  local out=$1 port=$2
  shift 2
  timeout -k 5 $((seconds + 30)) "${loadgen_pin[@]}" "$loadgen" --server "127.0.0.1:$port" \
    --threads "$load_threads" --sockets-per-thread "$sockets_per_thread" "$@" >"$out" 2>&1 ||
    true
}

field() {  # field NAME FILE: a value of the generator's line
  tr ' ' '\n' <"$2" | sed -n "s/^$1=//p" | tail -n 1
}

start_row_server() {  # start_row_server SERVER THREADS: sets SRV_PID SRV_PORT SRV_ANSWER
  SRV_ANSWER=""
  pin=(taskset -c "$(comma_list "${server_set[@]:0:$2}")")
  case $1 in
    reflector)
      start_upstream "reflector$2" --reflect --threads "$2"
      SRV_PID=$UP_PID SRV_PORT=$UP_PORT
      ;;
    unbound) start_unbound "$instant_port" "$2" yes ;;
    dnsdist) start_dnsdist "$instant_port" "$2" ;;
    vellomir)
      extra_settings=$work/threads-$2.ini
      { [[ -z $user_settings ]] || cat "$user_settings"
        ((relay_threads)) && echo "RelayThreads=$2"; } >"$extra_settings"
      start_vellomir "$instant_port" 0
      extra_settings=$user_settings
      ;;
  esac
  pin=()
}

declare -A row_label=([reflector]="reflector" [unbound]="unbound" [dnsdist]="dnsdist"
                      [vellomir]="Vellomir")

measure_row() {  # measure_row SERVER WORKLOAD THREADS RUN
  local server=$1 workload=$2 n=$3 run=$4 out=$work/loadgen.out s0 s1 u0 u1 t0 t1
  local names=() answer=() queries=${outstanding:-$((per_thread_outstanding * $3))}
  ((queries >= load_threads)) || queries=$load_threads
  start_row_server "$server" "$n"
  [[ -n $SRV_ANSWER ]] && answer=(--answer-port "$SRV_ANSWER")
  if [[ $workload == miss ]]; then
    names=(--distinct miss)
  else
    names=(--repeat "$hit_names")
  fi
  if [[ $workload == hit ]]; then
    loadgen_run "$out" "$SRV_PORT" "${answer[@]}" "${names[@]}" --one-pass --seconds 30 \
      --outstanding 100
    local warm
    warm=$(field answered "$out")
    [[ $warm == "$hit_names" ]] ||
      failures+=("hit / $server $n threads run $run: warm-up answered ${warm:-none} of $hit_names")
  fi
  s0=$(cpu_ticks "$SRV_PID") u0=$(cpu_ticks "$instant_pid") t0=$(now_ns)
  loadgen_run "$out" "$SRV_PORT" "${answer[@]}" "${names[@]}" --seconds "$seconds" \
    --outstanding "$queries"
  s1=$(cpu_ticks "$SRV_PID") u1=$(cpu_ticks "$instant_pid") t1=$(now_ns)
  stop_pid "$SRV_PID"
  local qps sent answered lost late unmatched mean p99 cpu_us up_pct gen_pct
  qps=$(field qps "$out") sent=$(field sent "$out") answered=$(field answered "$out")
  lost=$(field lost "$out") late=$(field late "$out") unmatched=$(field unmatched "$out")
  mean=$(field mean_us "$out") p99=$(field p99_us "$out")
  if [[ -z $answered ]]; then
    failures+=("$workload / $server $n threads run $run: the generator printed no figures:" \
      "$(head -c 300 "$out")")
    return
  fi
  ((answered > 0)) || failures+=("$workload / $server $n threads run $run: no query answered")
  cpu_us=$(python3 -c "print(f'{$((s1 - s0)) / $hz * 1e6 / max($answered, 1):.3f}')")
  up_pct=$(python3 -c "print(f'{$((u1 - u0)) / $hz * 1e11 / $((t1 - t0)):.1f}')")
  [[ $server == reflector ]] && up_pct=-1
  # The generator's busy share of its CPUs: near 100, it may be what held the row back.
  local gen_cpu gen_seconds
  gen_cpu=$(field cpu_s "$out") gen_seconds=$(field seconds "$out")
  gen_pct=$(python3 -c "print(f'{$gen_cpu * 100 / $gen_seconds / $load_threads:.0f}')")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
    "$workload:$server:$n" "${row_label[$server]}" "$workload" "$n" "$queries" "$qps" "$sent" \
    "$answered" "$lost" "$late" "$unmatched" "$mean" "$p99" "$cpu_us" "$up_pct" "$gen_pct" \
    >>"$results"
  printf '  %-9s %-10s %2s threads run %s: %10s q/s, %s lost, p99 %s us\n' "$workload" \
    "$server" "$n" "$run" "$qps" "$lost" "$p99" >&2
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
for ((run = 1; run <= runs; run++)); do
  echo "compare.sh: round $run of $runs ($seconds s each)" >&2
  for n in "${counts[@]}"; do
    measure_row reflector ceiling "$n" "$run"
    for workload in hit miss; do
      for server in unbound dnsdist vellomir; do
        wanted "$server" "$workload" && measure_row "$server" "$workload" "$n" "$run"
      done
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

table=$(python3 - "$results" "${counts[*]}" <<'PY'
import sys

results, counts = sys.argv[1], [int(n) for n in sys.argv[2].split()]
rows, order = {}, []
with open(results) as f:
    for line in f:
        (key, label, workload, n, q, qps, sent, done, lost, late, unmatched, mean, p99, cpu, up,
         gen) = line.rstrip("\n").split("\t")
        if key not in rows:
            rows[key] = []
            order.append(key)
        rows[key].append(dict(label=label, workload=workload, n=int(n), q=int(q),
                              qps=float(qps), lost=int(lost), late=int(late),
                              unmatched=int(unmatched),
                              mean=float(mean), p99=float(p99), cpu=float(cpu), up=float(up),
                              gen=float(gen)))
median = {}
for key, runs in rows.items():
    runs.sort(key=lambda r: r["qps"])
    median[key] = dict(runs[(len(runs) - 1) // 2], runs=len(runs))

def reflector(n):
    return median.get(f"ceiling:reflector:{n}", {}).get("qps", 0.0)

out = []
head = "| workload | server | " + " | ".join(
    f"{n} thread{'s' if n > 1 else ''}" for n in counts) + " |"
out += [head, "|---|---|" + "--:|" * len(counts)]
seen = []
for key in order:
    workload, server, _ = key.split(":")
    if (workload, server) in seen:
        continue
    seen.append((workload, server))
    cells = []
    for n in counts:
        r = median.get(f"{workload}:{server}:{n}")
        if not r:
            cells.append("-")
        elif server == "reflector" or not reflector(n):
            cells.append(f"{r['qps']:,.0f}")
        else:
            cells.append(f"{r['qps']:,.0f} ({r['qps'] / reflector(n):.2f})")
    out.append(f"| {workload} | {median[key]['label']} | " + " | ".join(cells) + " |")
out += ["", "| workload | server | threads | outstanding | queries/s | lost | late, unmatched | mean ms | "
        "p99 ms | server CPU µs/query | upstream CPU % | generator CPU % | of reflector | runs |",
        "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
for key in order:
    r = median[key]
    share = f"{r['qps'] / reflector(r['n']):.2f}" if reflector(r["n"]) else "-"
    up = f"{r['up']:.0f}" if r["up"] >= 0 else "-"
    out.append(f"| {r['workload']} | {r['label']} | {r['n']} | {r['q']:,} | {r['qps']:,.0f} | "
               f"{r['lost']:,} | {r['late']:,}, {r['unmatched']:,} | {r['mean'] / 1e3:.3f} | {r['p99'] / 1e3:.3f} | "
               f"{r['cpu']:.2f} | {up} | {r['gen']:.0f} | {share} | {r['runs']} |")
print("\n".join(out))
PY
)

commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
if ((relay_threads)); then
  relay_note="with RelayThreads=N, as its docs/settings.md has the key"
else
  relay_note="as it is, since its docs/settings.md has no RelayThreads: one relay thread in every row"
fi
skipped_note=""
((${#skipped[@]} == 0)) ||
  skipped_note=" Left out: ${skipped[*]} threads, more than the server CPUs."
report=$(cat <<EOF
# How the servers scale with their threads

Made by \`bench/compare.sh --threads $threads$( ((quick)) && echo " --quick")\` (runs $runs, $seconds s each), $started,
at commit $commit. The machine is shared with builds and other work, so these figures are
indicative only. Load average before $load_before, after $load_after.

- CPU: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; kernel $(uname -r)
- CPUs: servers on $(comma_list "${server_set[@]}") (a server of N threads pinned to the first N),
  the load generator on $(comma_list "${load_set[@]}") ($load_threads threads, $sockets_per_thread sockets each), the instant upstream on
  $(comma_list "${upstream_set[@]}") (${#upstream_set[@]} threads).$skipped_note
- unbound $(unbound -V | sed -n 's/^Version //p') (num-threads N, so-reuseport yes); $(dnsdist --version | head -n 1 | cut -d' ' -f1-2) (N listeners with reusePort, N upstream sockets, its packet cache); Vellomir ${vellomir#"$repo"/} $relay_note

Each cell is queries per second, the run with the median of its $runs, closed loop with
${outstanding:-200 × N} queries outstanding; in brackets, its share of the reflector's with as many threads. "hit" asks
$hit_names names over and over after one pass through them; "miss" asks distinct names, each
forwarded to the instant upstream. Latencies are over the answered queries; server CPU is the
server's utime+stime over the run per answered query; upstream CPU is the upstream's busy share
of one core over the run; generator CPU is the generator's busy share of its CPUs, which near 100
says that the generator, not the server, may have been the limit.

$table
EOF
)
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
