#!/bin/sh
# Runs a command as the account "nobody", so that cases about refused permissions can be
# observed where the tests otherwise run as root (which passes every permission check).
if [ "$(id -u)" != 0 ]; then
  echo "not root: the permission cases already ran in the normal test run"
  exit 77
fi
if ! command -v setpriv >/dev/null; then
  echo "setpriv is missing: the permission cases cannot run as another account"
  exit 77
fi
exec setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp "$@"
