#!/usr/bin/env bash
# Memcheck on the relay: first the relay's tests on real loopback sockets inside vellomir_tests,
# then the real executable relaying a mixed load for a few seconds (through tests/soak.sh, at a
# low rate), each under valgrind's memcheck with a full leak check. Any error, or a leak, fails.
#
# Usage: tests/valgrind.sh VELLOMIR_TESTS VELLOMIR SOAK_LOAD
#   VALGRIND_FILTER  the gtest filter. By default the relay rigs, the host lookups and the cache
#                    shared by two threads, about two minutes under memcheck, leaving out the
#                    tests that push tens of thousands of datagrams (accounting, flood, the spread
#                    of ports and IDs: many minutes each under memcheck) and the one whose
#                    upstream answers after 300 ms of a one-second time-out, which memcheck's
#                    slowness turns into time-outs
# Exits 77 (skipped) where valgrind is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
(($# == 3)) || { echo "usage: $0 VELLOMIR_TESTS VELLOMIR SOAK_LOAD" >&2; exit 2; }
tests=$1
vellomir=$2
load=$3
if ! command -v valgrind >/dev/null; then
  echo "valgrind.sh: valgrind is missing (Debian package valgrind): skipped"
  exit 77
fi
filter=${VALGRIND_FILTER:-'Relay*:HostAddress*:CacheThreads*:-RelayAccounting.*:RelayFlood.*:RelayPoisoning.ForwardedQueriesSpreadOverPortsAndCarryTheRelaysOwnIds:RelayConcurrency.SlowUpstreamDoesNotHoldBackOtherQueries'}
memcheck=(valgrind --tool=memcheck --error-exitcode=1 --leak-check=full)

echo "== vellomir_tests --gtest_filter=$filter, under memcheck"
"${memcheck[@]}" --suppressions="$here/valgrind.supp" "$tests" --gtest_filter="$filter"

echo "== the executable under memcheck, relaying a mixed load"
report=$(mktemp /tmp/vellomir-memcheck.XXXXXX)
trap 'rm -f "$report"' EXIT
status=0
"$here/soak.sh" --seconds 10 --rate 200 --cache 1000 --sample-seconds 2 \
  --vellomir "$vellomir" --load "$load" --wrap "${memcheck[*]} --log-file=$report" || status=$?
cat "$report"
# The relay's own status carries memcheck's verdict (--error-exitcode), which soak.sh checks;
# the report's summary is read too, so that a run cut short cannot pass for a clean one.
grep -q "ERROR SUMMARY: 0 errors" "$report" || { echo "valgrind.sh: memcheck found errors"; status=1; }
exit "$status"
