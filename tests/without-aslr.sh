#!/usr/bin/env bash
# Runs a command with address-space randomisation off where the system allows it. GCC 12's
# thread sanitizer wants its shadow memory where a kernel with more random bits
# (vm.mmap_rnd_bits above 28) may have put the program already, and stops with "unexpected
# memory mapping"; without randomisation it always finds its room. The programs the command
# starts inherit the setting. Where the system refuses it (some container sandboxes filter the
# call), the command runs as it is.
machine=$(uname -m)
if setarch "$machine" -R true 2>/dev/null; then
  exec setarch "$machine" -R "$@"
fi
exec "$@"
