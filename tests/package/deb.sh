#!/usr/bin/env bash
# The Debian package's life cycle in a throw-away machine folder: lintian, dpkg --root into that
# folder (maintainer scripts without chroot, the machine named by DPKG_ROOT, which they hand to
# the program as VELLOMIR_ROOT), a query relayed by the installed program, a reinstallation
# that keeps the edited settings, removal, purge, and a postinst that fails when the program
# cannot register the service. This machine's own root is never touched.
#
# Usage: tests/package/deb.sh PACKAGE.deb
# Exit codes: 0 passed, 1 a check failed, 77 skipped (dpkg, lintian or python3 missing).
# KEEP=1 keeps the scratch folder for a look afterwards.
set -uo pipefail

DEB=${1:-}
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../support/e2e.sh
source "$HERE/../support/e2e.sh"
for tool in dpkg dpkg-deb dpkg-query lintian python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/deps installs it)"
done
if [[ -z "$DEB" || ! -f "$DEB" ]]; then
  echo "no package '$DEB': build it with cmake --workflow --preset deb"
  exit 1
fi
DEB=$(realpath "$DEB")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vellomir-deb.XXXXXX") || exit 1
ROOT=$WORK/machine
FOLDER=$ROOT/opt/vellomir
UNITS=$ROOT/etc/systemd/system
PRODUCT_KEY=$ROOT/etc/registry/HKEY_LOCAL_MACHINE/Software/Kestrune/Vellomir
RELAY_PID='' LINTIAN_PID=''

cleanup() {
  for pid in $RELAY_PID $LINTIAN_PID; do kill -KILL "$pid" 2>/dev/null; done
  stop_peers
  if [[ -n "${KEEP:-}" ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# An empty machine as dpkg --root needs it: its database, and the unit folders every systemd
# machine has (the program creates them where they are missing, but never removes them).
new_machine() {
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" \
    "$1/etc/systemd/system/multi-user.target.wants"
  touch "$1/var/lib/dpkg/status" "$1/var/lib/dpkg/available"
}
# dpkg on the machine folder $1. The package's dependencies are this machine's libraries, not
# the folder's, which holds nothing else; without root, dpkg needs telling that this is fine.
dpkg_on() {
  local root=$1
  shift
  local -a as_user=()
  ((EUID == 0)) || as_user=(--force-not-root)
  dpkg --root="$root" --log="$WORK/dpkg.log" --force-script-chrootless --force-depends \
    "${as_user[@]}" "$@"
}
package_status() { dpkg-query --root="$1" -W -f='${Status}' vellomir 2>/dev/null; }
# Every path below the machine folder but dpkg's own database, one a line.
tree() { (cd "$1" && find . -path ./var/lib/dpkg -prune -o -print | sort); }
# Whether a UDP socket is bound to 127.0.0.1:PORT within five seconds, as the kernel lists them.
listening() {
  local bound
  bound=$(printf '0100007F:%04X' "$1")
  for ((i = 0; i < 50; i++)); do
    grep -q " $bound " /proc/net/udp && return 0
    sleep 0.1
  done
  echo "    nothing listens on 127.0.0.1:$1"
  return 1
}
unit_line() { grep -qxF -- "$1" "$UNITS/Service1.service"; }

step "the package's fields; lintian starts meanwhile (it takes tens of seconds)"
lintian -I --pedantic --fail-on error,warning,info,pedantic "$DEB" >"$WORK/lintian.txt" 2>&1 &
LINTIAN_PID=$!
check "the dependencies are computed from the program's libraries" \
  grep -q 'libc6 (>= [0-9.]*).*libstdc++6' <(dpkg-deb -f "$DEB" Depends)
check "Vellomir.ini is a conffile" \
  equals "$(dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./conffiles)" /opt/vellomir/Vellomir.ini

new_machine "$ROOT"
EMPTY=$(tree "$ROOT")

step "install"
dpkg_on "$ROOT" -i "$DEB" >"$WORK/install.out" 2>&1
check "dpkg -i succeeds" equals "$?" 0
check "the package is installed" equals "$(package_status "$ROOT")" "install ok installed"
check "the program is in /opt/vellomir" test -x "$FOLDER/vellomir"
check "the licence is the copyright file" \
  cmp -s "$HERE/../../LICENSE" "$ROOT/usr/share/doc/vellomir/copyright"
check "the README's pages are beside it" test -f "$ROOT/usr/share/doc/vellomir/docs/settings.md"
check "the unit runs the installed program" unit_line "ExecStart=\"$FOLDER/vellomir\""
check "the unit is a notifying service" unit_line "Type=notify"
check "the unit is enabled" \
  equals "$(readlink "$UNITS/multi-user.target.wants/Service1.service")" ../Service1.service
check "RootPath names the folder" \
  equals "$(tr -d '\0' <"$PRODUCT_KEY/RootPath.REG_SZ")" "\"$FOLDER/\""
check "Version" equals "$(tr -d '\0' <"$PRODUCT_KEY/Version.REG_SZ")" '"1.03"'

step "fill in the settings, run the service as systemd would, relay"
read -r LISTEN_PORT UPSTREAM_PORT ANSWER_PORT < <(free_ports 3)
printf '%s\n' "; filled in by the package test" "[Options]" "LogFile=relay.log" \
  "ListenIP=127.0.0.1" "ListenPort=$LISTEN_PORT" \
  "ForwardDNSQueryToHost=127.0.0.1" "ForwardDNSQueryToPort=$UPSTREAM_PORT" \
  "SendDNSResponseToHost=127.0.0.1" "SendDNSResponseToPort=$ANSWER_PORT" \
  "DiscardLogSize=100" >"$FOLDER/Vellomir.ini"
cp "$FOLDER/Vellomir.ini" "$WORK/settings.ini"
start_peers "$UPSTREAM_PORT" "$ANSWER_PORT"
VELLOMIR_ROOT=$ROOT "$FOLDER/vellomir" </dev/null >"$WORK/relay.out" 2>"$WORK/relay.err" &
RELAY_PID=$!
check "the relay listens" listening "$LISTEN_PORT"
query 1234 www.example.test
check "the answer is relayed" answered 1234 www.example.test
query beef www.example.test
check "the repeat is answered from the cache" answered beef www.example.test
check "one query went upstream" equals "$(upstream_count)" 1
check "the log is in the install folder" \
  wait_grep 5 "Cache Hit www.example.test" "$FOLDER/relay.log"
kill -TERM "$RELAY_PID"
wait "$RELAY_PID"
check "SIGTERM stops it with status 0" equals "$?" 0
RELAY_PID=
stop_peers

step "install again (an upgrade in place)"
dpkg_on "$ROOT" -i "$DEB" >"$WORK/again.out" 2>&1
check "dpkg -i succeeds over the installed package" equals "$?" 0
check "the edited settings are kept" cmp -s "$WORK/settings.ini" "$FOLDER/Vellomir.ini"
check "the service is registered again" unit_line "ExecStart=\"$FOLDER/vellomir\""
check "and enabled" test -L "$UNITS/multi-user.target.wants/Service1.service"
check "RootPath is there" test -f "$PRODUCT_KEY/RootPath.REG_SZ"

step "remove"
dpkg_on "$ROOT" --remove vellomir >"$WORK/remove.out" 2>&1
check "dpkg --remove succeeds" equals "$?" 0
check "only the settings are left of the package" \
  equals "$(package_status "$ROOT")" "deinstall ok config-files"
check "the program is gone" test ! -e "$FOLDER/vellomir"
check "the unit is gone" test ! -e "$UNITS/Service1.service"
check "the enabling link is gone" test ! -L "$UNITS/multi-user.target.wants/Service1.service"
check "the registry record and its folders are gone" test ! -e "$ROOT/etc/registry"
check "the edited settings are kept" cmp -s "$WORK/settings.ini" "$FOLDER/Vellomir.ini"

step "purge"
dpkg_on "$ROOT" --purge vellomir >"$WORK/purge.out" 2>&1
check "dpkg --purge succeeds" equals "$?" 0
check "dpkg knows no vellomir any more" fails dpkg-query --root="$ROOT" -W vellomir
check "the machine is as empty as before" equals "$(tree "$ROOT")" "$EMPTY"

step "a registration that fails fails the installation"
BROKEN=$WORK/broken
BROKEN_VALUE=$BROKEN/etc/registry/HKEY_LOCAL_MACHINE/Software/Kestrune/Vellomir/RootPath.REG_SZ
new_machine "$BROKEN"
# A folder where the registry value belongs: the write is refused even for root, and the
# program undoes the unit it wrote.
mkdir -p "$BROKEN_VALUE"
dpkg_on "$BROKEN" -i "$DEB" >"$WORK/broken.out" 2>&1
check "dpkg -i fails" test "$?" -ne 0
check "the package is left half-configured" \
  equals "$(package_status "$BROKEN")" "install ok half-configured"
check "postinst says why" grep -q "the service Service1 could not be registered" "$WORK/broken.out"
rmdir "$BROKEN_VALUE"
dpkg_on "$BROKEN" --configure vellomir >"$WORK/configure.out" 2>&1
check "once the fault is gone, dpkg --configure finishes the installation" equals "$?" 0
check "and the service is registered" test -f "$BROKEN/etc/systemd/system/Service1.service"

step "lintian"
wait "$LINTIAN_PID"
lintian_status=$?
LINTIAN_PID=
check "lintian exits 0" equals "$lintian_status" 0
check "lintian has nothing to say beyond the package's explained overrides" \
  equals "$(grep -v 'running with root privileges' "$WORK/lintian.txt")" ""

step "done: $failures failure(s)"
exit $((failures > 0))
