#!/usr/bin/env bash
# Builds the programs as a user does (Release, the default options: warnings are not errors) and
# runs their tests; makes the Debian package of that build and checks it with lintian; installs it
# and uses what it installed: the programs from their installed paths, the man pages, the bash
# completion, and the library from builds outside the tree (find_package and pkg-config).
# Installing needs root.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# cpack -G DEB needs `file`; its dependency scan, dpkg-shlibdeps, comes with dpkg-dev.
need_packages "${NATIVE_PACKAGES[@]}" dpkg-dev file lintian pkg-config groff-base man-db

printf '\n== user build and tests, then the Debian package: build, check, install, use ==\n'
SECONDS=0
build="$ROOT/build-package"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
(cd "$build" && ctest -j "$JOBS" --output-on-failure --timeout 300)
rm -f "$build"/tarvik_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/tarvik_*.deb)
echo "built $(basename "$deb")"
dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Architecture|Maintainer|Depends|Recommends):'
# Errors and warnings fail the stage; each override in packaging/debian/lintian-overrides says why.
lintian --fail-on error,warning "$deb"
echo "ok: lintian finds no error or warning"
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
check "ovix-session --demo -- ovixctl status demo.echo" sh -c \
  '/usr/bin/ovix-session --demo -- /usr/bin/ovixctl status demo.echo | grep -qx "user: *root"'
for page in man1/tarvik.1 man1/ovixctl.1 man1/ovix-session.1 man1/ovix-stub.1 man1/ovix-demo.1 \
  man1/ovix-idl.1 man7/ovix.7 man8/ovix-servicemanager.8; do
  path=/usr/share/man/$page.gz
  check "man page $path renders as written (no warning, every tag whole on one line)" \
    "$ROOT/scripts/check-man-pages.sh" "$path"
done
check "copyright and changelog in /usr/share/doc/tarvik" sh -c \
  'grep -qx "License: Apache-2.0" /usr/share/doc/tarvik/copyright &&
   zcat /usr/share/doc/tarvik/changelog.Debian.gz | head -1 | grep -q "^tarvik ("'
check "the manager's options file is a conffile" sh -c \
  'dpkg-query -W -f="\${Conffiles}" tarvik | grep -q "^ /etc/default/ovix-servicemanager "'
check "bash completion installed" test -f /usr/share/bash-completion/completions/tarvik \
  -a -f /usr/share/bash-completion/completions/ovixctl
check "systemd units installed, not enabled" sh -c \
  'test -f /lib/systemd/system/ovix-servicemanager.service &&
   test -f /lib/systemd/system/ovix-servicemanager.socket &&
   ! test -e /etc/systemd/system/sockets.target.wants/ovix-servicemanager.socket'

# serve_and_run SERVICE NAME COMMAND...: in a private session, starts the SERVICE program, waits
# until NAME is registered (5 s at most), then runs COMMAND; prints what COMMAND printed.
serve_and_run() {
  /usr/bin/ovix-session -- sh -c '
    service=$1 name=$2
    shift 2
    "$service" &
    ovixctl --timeout 5 wait "$name" && "$@"' serve-and-run "$@"
}

# A service and a client built outside the tree against the installed package, their C++ made
# from adder.ovi by the installed ovix-idl through ovix_add_interface; the service answers tarvik,
# the client and ovixctl by method name.
rm -rf "$ROOT/build-example"
cmake -S "$ROOT/examples/adder-service" -B "$ROOT/build-example" >/dev/null
cmake --build "$ROOT/build-example" >/dev/null
check "example builds with pkg-config and ovix-idl too" sh -c \
  "mkdir -p '$ROOT/build-example/pc' && ovix-idl --cpp '$ROOT/build-example/pc' '$ROOT/examples/adder-service/adder.ovi' &&
   g++ -o '$ROOT/build-example/adder-pkgconfig' '$ROOT/examples/adder-service/main.cpp' \
     '$ROOT/build-example/pc/adder.cpp' -I'$ROOT/build-example/pc' \$(pkg-config --cflags --libs ovix)"
result=$(serve_and_run "$ROOT/build-example/ovix-example-adder" example.adder \
  tarvik call example.adder 1 i32 2 i32 40)
check "tarvik call reaches the example service" test "$result" = "Result: Parcel(4 bytes)
  0000: 0000002a                             '*...'"
result=$(serve_and_run "$ROOT/build-example/adder-pkgconfig" example.adder sh -c \
  "'$ROOT/build-example/ovix-example-adder-client' 2 40 && ovixctl call example.adder add 2 40")
check "the example's client and ovixctl call it by its interface" test "$result" = "42
sum: 42"

# The service and client of ovix(7), as the user build took them from the page, built against
# the installed library the way the page says.
mkdir -p "$ROOT/build-example/upper"
ovix-idl --cpp "$ROOT/build-example/upper" "$build/tests/man_examples/upper.ovi"
for example in upper_service upper_client; do
  g++ -o "$ROOT/build-example/$example" "$build/tests/man_examples/$example.cpp" \
    "$ROOT/build-example/upper/upper.cpp" -I"$ROOT/build-example/upper" \
    $(pkg-config --cflags --libs ovix)
done
result=$(serve_and_run "$ROOT/build-example/upper_service" example.upper \
  "$ROOT/build-example/upper_client" "Hello, world")
check "the examples of ovix(7) build against the installed library and work" \
  test "$result" = "HELLO, WORLD"
echo "package stage: ${SECONDS}s"
