#!/usr/bin/env bash
# Memcheck on the relay: first the relay's tests on real loopback sockets inside vellomir_tests,
# then the real executable relaying a mixed load for a few seconds (through tests/soak.sh, at a
# low rate), each under valgrind's memcheck with a full leak check. Any error, or a leak, fails.
#
# Usage: tests/valgrind.sh VELLOMIR_TESTS VELLOMIR SOAK_LOAD
#   VALGRIND_FILTER  the gtest filter. By default the tests labelled memcheck in the CTest tree
#                    beside VELLOMIR_TESTS (tests/TestLabels.cmake says which, and why the others
#                    are left out), about two minutes under memcheck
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
filter=${VALGRIND_FILTER:-$("$here/support/labelled-tests.sh" "$tests" memcheck)}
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
