#!/usr/bin/env bash
# The tests of vellomir_tests that carry a CTest label (tests/TestLabels.cmake says which), as
# one gtest filter, read from the CTest tree beside the binary: so a run that takes a label's
# tests names none of them. With a command after the label, runs that command with the binary
# and the filter after it instead of printing the filter.
#
# Usage: tests/support/labelled-tests.sh VELLOMIR_TESTS LABEL [COMMAND...]
# Fails (exit 1) when no test carries the label: a run of nothing would pass for a clean one.
set -euo pipefail
(($# >= 2)) || { echo "usage: $0 VELLOMIR_TESTS LABEL [COMMAND...]" >&2; exit 2; }
tests=$1
label=$2
shift 2
listing=$(ctest --test-dir "$(dirname "$tests")" --show-only=json-v1 -L "^${label}\$")
# Each discovered test runs the binary with --gtest_filter=ITS-NAME; the names are joined.
filter=$(python3 -c '
import json, sys
names = [arg[len("--gtest_filter="):]
         for test in json.load(sys.stdin).get("tests", [])
         for arg in test.get("command", []) if arg.startswith("--gtest_filter=")]
print(":".join(names))' <<<"$listing")
if [[ -z $filter ]]; then
  echo "labelled-tests.sh: no test carries the label $label" >&2
  exit 1
fi
if (($# == 0)); then
  echo "$filter"
else
  exec "$@" "$tests" --gtest_filter="$filter"
fi
