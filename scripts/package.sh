#!/usr/bin/env bash
# Builds the Debian package, installs it, and uses what it installed: the programs from their
# installed paths, the man pages, the bash completion, and the library from a build outside the
# tree (find_package and pkg-config). Installing needs root.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_packages cmake make g++ dpkg-dev pkg-config groff-base man-db

printf '\n== Debian package: build, install, use ==\n'
SECONDS=0
configure_and_build "$ROOT/build-package" -DCMAKE_BUILD_TYPE=Release -DOVIX_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
(cd "$ROOT/build-package" && cpack -G DEB >/dev/null)
deb=$(ls "$ROOT"/build-package/tarvik_*.deb)
echo "built $(basename "$deb")"
dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Architecture|Depends|Recommends):'
if [ "$(id -u)" -ne 0 ]; then
  echo "installing needs root: apt-get install $deb" >&2
  exit 1
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall "$deb" >/dev/null

check() {  # check DESCRIPTION COMMAND...: runs it, fails the stage on failure
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; exit 1; fi
}
check "tarvik -h from /usr/bin" sh -c \
  '/usr/bin/ovix-session -- /usr/bin/tarvik -h | head -1 | grep -qx "Usage: tarvik \[-h|-?\]"'
check "tarvik -h without a manager says so, status 20" sh -c \
  'OVIX_SERVICE_MANAGER=/nonexistent /usr/bin/tarvik -h >/dev/null 2>&1; test $? -eq 20'
check "daemon in /usr/sbin" test -x /usr/sbin/ovix-servicemanager
listing=$(/usr/bin/ovix-session --demo -- /usr/bin/tarvik list)
check "ovix-session --demo -- tarvik list" test "$(echo "$listing" | head -1)" = "Found 4 services:"
for page in /usr/share/man/man1/tarvik.1 /usr/share/man/man1/ovix-session.1 \
  /usr/share/man/man1/ovix-stub.1 /usr/share/man/man8/ovix-servicemanager.8; do
  check "man page $page renders without warnings" \
    sh -c "[ -z \"\$(groff -ww -z -man $page 2>&1)\" ] && man -l $page >/dev/null"
done
check "bash completion installed" test -f /usr/share/bash-completion/completions/tarvik
check "systemd units installed, not enabled" sh -c \
  'test -f /lib/systemd/system/ovix-servicemanager.service &&
   test -f /lib/systemd/system/ovix-servicemanager.socket &&
   ! test -e /etc/systemd/system/sockets.target.wants/ovix-servicemanager.socket'

# A service built outside the tree against the installed library answers tarvik call.
rm -rf "$ROOT/build-example"
cmake -S "$ROOT/examples/adder-service" -B "$ROOT/build-example" >/dev/null
cmake --build "$ROOT/build-example" >/dev/null
check "example builds with pkg-config too" sh -c \
  "g++ -o '$ROOT/build-example/adder-pkgconfig' '$ROOT/examples/adder-service/main.cpp' \$(pkg-config --cflags --libs ovix)"
result=$(/usr/bin/ovix-session -- sh -c '
  "$0" &
  for i in $(seq 100); do
    [ "$(tarvik check example.adder)" = "Service example.adder: found" ] && break
    sleep 0.05
  done
  tarvik call example.adder 1 i32 2 i32 40' "$ROOT/build-example/ovix-example-adder")
check "tarvik call reaches the example service" test "$result" = "Result: Parcel(4 bytes)
  0000: 0000002a                             '*...'"
echo "package stage: ${SECONDS}s"
