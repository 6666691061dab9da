#!/usr/bin/env bash
# Builds the programs as a user does (Release, the default options: warnings are not errors) and
# runs their tests; makes the Debian packages of that build and checks them with lintian, the
# shared library's exports against packaging/libovix.symbols-list and the manager's unit against
# systemd's exposure rating; installs them all and uses what they installed: the programs from
# their installed paths, the system's manager as its units start it (run by hand as systemd would,
# which does not run here), the man pages, the bash completion, and both libraries from builds
# outside the tree (find_package and pkg-config); upgrades them over themselves, removes and
# purges them, and checks that nothing of them is left. Installing needs root.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# cpack -G DEB needs `file`; its dependency scan, dpkg-shlibdeps, comes with dpkg-dev. systemd
# brings systemd-analyze and systemd-socket-activate (and systemd-sysusers, which the manager's
# package needs); setpriv is util-linux's.
need_packages "${NATIVE_PACKAGES[@]}" dpkg-dev file lintian pkg-config groff-base man-db systemd \
  util-linux binutils

printf '\n== user build and tests, then the Debian packages: build, check, install, use ==\n'
SECONDS=0
build="$ROOT/build-package"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
run_tests "$build" --timeout 300
PACKAGES=(libovix0 libovix-dev ovix-servicemanager tarvik ovix-demo)
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=()
for package in "${PACKAGES[@]}"; do
  deb=$(ls "$build/${package}"_*.deb)
  debs+=("$deb")
  echo "built $(basename "$deb")"
  dpkg-deb --info "$deb" | grep -E '^ (Depends|Recommends):' || true
done

check() {  # check DESCRIPTION COMMAND...: runs it, fails the stage on failure
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; exit 1; fi
}

# Errors and warnings fail the stage; each override in packaging/debian/PACKAGE/lintian-overrides
# says why.
lintian --fail-on error,warning "${debs[@]}"
echo "ok: lintian finds no error or warning"

# What libovix.so.0 exports is a decision: an export added or lost shows here. Other
# architectures and compilers name some symbols differently, so only amd64 is compared.
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  unpacked=$(mktemp -d)
  dpkg-deb -x "$build"/libovix0_*.deb "$unpacked"
  if ! diff -u "$ROOT/packaging/libovix.symbols-list" \
      <("$ROOT/scripts/exported-symbols.sh" "$unpacked"/usr/lib/*/libovix.so.0); then
    echo "FAILED: libovix.so.0 exports other symbols than packaging/libovix.symbols-list lists;" \
      "if that is meant, write the list again:" >&2
    echo "  scripts/exported-symbols.sh $build/ovix/lib/libovix.so.0 > packaging/libovix.symbols-list" >&2
    exit 1
  fi
  rm -rf "$unpacked"
  echo "ok: libovix.so.0 exports what packaging/libovix.symbols-list lists"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "installing needs root: apt-get install ${debs[*]}" >&2
  exit 1
fi
# From a machine without them: what an earlier run left is purged first. What the packages hold
# that was there before (folders such as /usr/bin) is not theirs to take away when purged.
installed=$( (dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true) |
  awk '$NF != "not-installed" { print $1 }')
if [ -n "$installed" ]; then
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $installed >/dev/null
fi
package_paths=$(for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done |
  sed 's|^\.||; s|/$||' | grep . | sort -u)
there_before=$(for path in $package_paths; do [ -e "$path" ] && echo "$path"; done || true)
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null

# The manager's unit is rated as systemd rates it; 0 is locked down, 10 is exposed.
unit=/lib/systemd/system/ovix-servicemanager.service
exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "the manager's unit: exposure $exposure (systemd-analyze security)"
check "the manager's unit is rated 1.5 or less" awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.5) }'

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
for package in "${PACKAGES[@]}"; do
  check "copyright and changelog in /usr/share/doc/$package" sh -c \
    "grep -qx 'License: Apache-2.0' /usr/share/doc/$package/copyright &&
     zcat /usr/share/doc/$package/changelog.Debian.gz | head -1 | grep -q '^tarvik ('"
done
check "the manager's options file is a conffile" sh -c \
  'dpkg-query -W -f="\${Conffiles}" ovix-servicemanager | grep -q "^ /etc/default/ovix-servicemanager "'
check "bash completion installed" test -f /usr/share/bash-completion/completions/tarvik \
  -a -f /usr/share/bash-completion/completions/ovixctl
check "libovix.so.0 is known to the dynamic loader" sh -c \
  'ldconfig -p | grep -Eq "libovix\.so\.0 \(.*\) => (/usr)?/lib/[^/]*/libovix\.so\.0$"'
check "the manager's user _ovix exists, a system user without a shell" sh -c \
  'entry=$(getent passwd _ovix) && uid=$(echo "$entry" | cut -d: -f3) && [ "$uid" -lt 1000 ] &&
   [ "$(echo "$entry" | cut -d: -f7)" = /usr/sbin/nologin ] && getent group _ovix >/dev/null'
check "the system's units installed, the socket enabled as Debian's helper enables it" sh -c \
  'test -f /lib/systemd/system/ovix-servicemanager.service &&
   test -L /etc/systemd/system/sockets.target.wants/ovix-servicemanager.socket &&
   ! test -e /etc/systemd/system/multi-user.target.wants/ovix-servicemanager.service'
check "a user's units installed, not enabled" sh -c \
  'test -f /usr/lib/systemd/user/ovix-servicemanager.socket &&
   test -f /usr/lib/systemd/user/ovix-servicemanager.service &&
   grep -qx "ListenSequentialPacket=%t/ovix/servicemanager" /usr/lib/systemd/user/ovix-servicemanager.socket &&
   ! test -e /etc/systemd/user/sockets.target.wants/ovix-servicemanager.socket'

# The system's manager, started as its units start it: systemd is not running here, so
# systemd-socket-activate stands in for the socket unit (it makes and listens on the socket as
# root, and starts the program on the first connection, handing the socket over), and setpriv
# drops to the unit's user with no privilege left, as systemd would. The options come from the
# unit's environment file, the command from its ExecStart, the limits and umask from the unit.
unit_value() {  # unit_value FILE KEY: the unit's setting
  sed -n "s/^$2=//p" "$1" | tail -1
}
socket_unit=/lib/systemd/system/ovix-servicemanager.socket
system_socket=$(unit_value "$socket_unit" ListenSequentialPacket)
start_system_manager() {
  local user group command
  user=$(unit_value "$unit" User)
  group=$(unit_value "$unit" Group)
  command=$(unit_value "$unit" ExecStart)
  install -d -m "$(unit_value "$socket_unit" DirectoryMode)" "$(dirname "$system_socket")"
  # A machine (a container, say) may allow less than the unit asks for; then what it allows.
  nofile=$(unit_value "$unit" LimitNOFILE)
  if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$nofile" ]; then
    echo "note: this machine allows $(ulimit -Hn) open files, not the unit's $nofile"
    nofile=$(ulimit -Hn)
  fi
  (
    set -a
    # shellcheck disable=SC1090
    source "$(unit_value "$unit" EnvironmentFile | sed 's/^-//')"
    set +a +u
    ulimit -n "$nofile"
    eval "set -- $command"  # the variable splits into words, as systemd splits it
    exec systemd-socket-activate --seqpacket --listen="$system_socket" -- \
      setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs \
        --inh-caps=-all --bounding-set=-all -- \
      sh -c 'umask "$0" && exec "$@"' "$(unit_value "$unit" UMask)" "$@"
  ) >>"$build/system-manager.log" 2>&1 &
  manager_pid=$!
  for _ in $(seq 50); do
    # systemd-socket-activate makes its socket 0644; systemd gives it the unit's SocketMode.
    [ -S "$system_socket" ] && chmod "$(unit_value "$socket_unit" SocketMode)" "$system_socket" &&
      return 0
    sleep 0.1
  done
  echo "FAILED: the system's socket $system_socket did not appear" >&2
  exit 1
}
manager_pid='' demo_pid=''
stop_system_manager() {
  if [ -n "$manager_pid" ]; then
    kill "$manager_pid" 2>/dev/null || true
    wait "$manager_pid" 2>/dev/null || true
  fi
  manager_pid=''
}
# What this stage started is stopped however it ends.
trap 'stop_system_manager; [ -z "$demo_pid" ] || kill "$demo_pid" 2>/dev/null || true' EXIT
as_nobody() {  # as_nobody COMMAND...: runs it as uid 65534, another user than root and _ovix
  setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
}
first_line_as_nobody() {  # first_line_as_nobody LINE COMMAND...: its first line is LINE
  local line=$1
  shift
  test "$(as_nobody "$@" | head -1)" = "$line"
}
runs_unprivileged_as() {  # runs_unprivileged_as USER PID
  grep -q "^Uid:[[:space:]]*$(id -u "$1")[[:space:]]" "/proc/$2/status" &&
    grep -q '^CapEff:[[:space:]]*0*$' "/proc/$2/status"
}
registration_refused_to_nobody() {
  # Refused at once; a stub that registered would serve until `timeout` ends it, and fail this.
  local said
  said=$(as_nobody timeout 10 ovix-stub nobody.stub=x.IStub 2>&1) && return 1
  grep -q "may not register names" <<<"$said"
}
: >"$build/system-manager.log"
start_system_manager
check "another user's client starts the system's manager and trusts it" \
  first_line_as_nobody "Found 0 services:" tarvik list
check "the manager runs as _ovix, without capabilities" runs_unprivileged_as _ovix "$manager_pid"
/usr/bin/ovix-demo >/dev/null 2>&1 &
demo_pid=$!
check "root's host registers with it" as_nobody ovixctl --timeout 5 wait demo.echo
check "another user calls root's service through the connection the manager hands over" \
  test "$(as_nobody tarvik call demo.counter 1 i32 5)" = "Result: Parcel(4 bytes)
  0000: 00000005                             '....'"
check "another user sees root as the service's owner" sh -c \
  'setpriv --reuid=65534 --regid=65534 --clear-groups -- ovixctl status demo.echo |
   grep -qx "user: *root"'
check "another user's host may not register" registration_refused_to_nobody
kill "$demo_pid"
wait "$demo_pid" 2>/dev/null || true
demo_pid=''
stop_system_manager

# A manager started by hand as _ovix, not by socket activation, in a folder of _ovix's own that
# only root and _ovix can change: its clients learn _ovix as the manager and trust it all the same.
rm -f "$system_socket"
chown _ovix:_ovix /run/ovix
setpriv --reuid=_ovix --regid=_ovix --init-groups -- /usr/sbin/ovix-servicemanager \
  >>"$build/system-manager.log" 2>&1 &
manager_pid=$!
for _ in $(seq 50); do [ -S "$system_socket" ] && break; sleep 0.1; done
check "a manager started as _ovix in its own folder is trusted by another user's client" \
  first_line_as_nobody "Found 0 services:" tarvik list
stop_system_manager
chown root:root /run/ovix

# serve_and_run SERVICE NAME COMMAND...: in a private session, starts the SERVICE program, waits
# until NAME is registered (5 s at most), then runs COMMAND; prints what COMMAND printed.
serve_and_run() {
  /usr/bin/ovix-session -- sh -c '
    service=$1 name=$2
    shift 2
    "$service" &
    ovixctl --timeout 5 wait "$name" && "$@"' serve-and-run "$@"
}

# links_libovix PROGRAM shared|static: whether PROGRAM needs libovix.so.0, found where the
# package put it, or holds the library itself.
links_libovix() {
  local dynamic
  dynamic=$(readelf -d "$1")
  if [ "$2" = shared ]; then
    grep -q 'NEEDED.*\[libovix\.so\.0\]' <<<"$dynamic" &&
      ldd "$1" | grep -Ec '^[[:space:]]*libovix\.so\.0 => (/usr)?/lib/[^ ]*/libovix\.so\.0 ' >/dev/null
  else
    ! grep -q 'NEEDED.*libovix' <<<"$dynamic" &&
      nm -C "$1" | grep -c ' [Tt] ovix::statusName(' >/dev/null
  fi
}

# A service and a client built outside the tree against the installed package, from the folder
# libovix-dev ships beside docs/interfaces.md, which builds it so: their C++ made from adder.ovi
# by the installed ovix-idl through ovix_add_interface, linked with ovix::ovix, the shared
# library; the service answers tarvik, the client and ovixctl by method name.
examples=/usr/share/doc/libovix-dev/examples
check "libovix-dev ships docs/interfaces.md and examples/ as the tree has them" sh -c \
  "cmp -s '$ROOT/docs/interfaces.md' /usr/share/doc/libovix-dev/interfaces.md &&
   diff -r '$ROOT/examples' '$examples' >/dev/null"
rm -rf "$ROOT/build-example"
cmake -S "$examples/adder-service" -B "$ROOT/build-example" >/dev/null
cmake --build "$ROOT/build-example" >/dev/null
check "the example built with CMake links libovix.so.0" \
  links_libovix "$ROOT/build-example/ovix-example-adder" shared
check "example builds with pkg-config (C++20 asked for by the build) and ovix-idl too" sh -c \
  "mkdir -p '$ROOT/build-example/pc' && ovix-idl --cpp '$ROOT/build-example/pc' '$ROOT/examples/adder-service/adder.ovi' &&
   g++ -std=c++20 -o '$ROOT/build-example/adder-pkgconfig' '$ROOT/examples/adder-service/main.cpp' \
     '$ROOT/build-example/pc/adder.cpp' -I'$ROOT/build-example/pc' \$(pkg-config --cflags --libs ovix)"
check "the example built with pkg-config's ovix links libovix.so.0" \
  links_libovix "$ROOT/build-example/adder-pkgconfig" shared
check "ovix.pc finds the prefix from where it is, and forces no language standard" sh -c \
  'test "$(pkg-config --variable=prefix ovix | xargs realpath)" = /usr &&
   ! pkg-config --cflags ovix ovix-static | grep -q -- -std='
result=$(serve_and_run "$ROOT/build-example/ovix-example-adder" example.adder \
  tarvik call example.adder 1 i32 2 i32 40)
check "tarvik call reaches the example service" test "$result" = "Result: Parcel(4 bytes)
  0000: 0000002a                             '*...'"
result=$(serve_and_run "$ROOT/build-example/adder-pkgconfig" example.adder sh -c \
  "'$ROOT/build-example/ovix-example-adder-client' 2 40 && ovixctl call example.adder add 2 40")
check "the example's client and ovixctl call it by its interface" test "$result" = "42
43 44 45 46 47 48 49 50 51 52
sum: 42"
# The same service with ovix::ovix_static.
cmake -S "$examples/adder-service" -B "$ROOT/build-example/static" -DOVIX_LINK_STATIC=ON \
  >/dev/null
cmake --build "$ROOT/build-example/static" --target ovix-example-adder >/dev/null
check "the example built with CMake and OVIX_LINK_STATIC holds the library itself" \
  links_libovix "$ROOT/build-example/static/ovix-example-adder" static

# The service and client of ovix(7), as the user build took them from the page, built against
# the installed library the way the page says: from the archive, with pkg-config's ovix-static.
mkdir -p "$ROOT/build-example/upper"
ovix-idl --cpp "$ROOT/build-example/upper" "$build/tests/man_examples/upper.ovi"
flags=$(zcat /usr/share/man/man7/ovix.7.gz | sed -n 's/^\$ FLAGS=//p' | sed 's/\\-/-/g')
check "ovix(7) builds its example with ovix-static" \
  test "$flags" = '"-std=c++20 $(pkg-config --cflags --libs ovix-static)"'
for example in upper_service upper_client; do
  g++ -o "$ROOT/build-example/$example" "$build/tests/man_examples/$example.cpp" \
    "$ROOT/build-example/upper/upper.cpp" -I"$ROOT/build-example/upper" \
    -std=c++20 $(pkg-config --cflags --libs ovix-static)
  check "$example of ovix(7) holds the library itself" \
    links_libovix "$ROOT/build-example/$example" static
done
result=$(serve_and_run "$ROOT/build-example/upper_service" example.upper \
  "$ROOT/build-example/upper_client" "Hello, world")
check "the examples of ovix(7) build against the installed library and work" \
  test "$result" = "HELLO, WORLD"
# As the page runs them, on one line: the client waits for the service starting beside it, each
# time in a private session of its own; 200 runs in a row, not one failure.
failures=0
cd "$ROOT/build-example"
for run in $(seq 200); do
  answer=$(/usr/bin/ovix-session -- sh -c './upper_service & ./upper_client "Hello, world"' 2>&1) ||
    true
  [ "$answer" = "HELLO, WORLD" ] || { failures=$((failures + 1)); echo "run $run: $answer" >&2; }
done
cd "$ROOT"
check "the one line of ovix(7) never fails in 200 runs" test "$failures" -eq 0

# Upgrades: the same packages again, then a later release of them (the same files, renumbered).
# dpkg keeps the administrator's edit of the conffile, the user and the socket's enablement stay,
# and the manager serves as before.
echo '#OVIX_SERVICEMANAGER_OPTS="--allow-uid 1234"  # an edit of the administrator' \
  >>/etc/default/ovix-servicemanager
version=$(dpkg-query -W -f='${Version}' ovix-servicemanager)
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall "${debs[@]}" >/dev/null
echo "ok: reinstalled ${PACKAGES[*]} $version"
later=${version%-*}-$((${version##*-} + 1))
renumbered=()
for deb in "${debs[@]}"; do
  tree=$(mktemp -d)
  dpkg-deb -R "$deb" "$tree"
  sed -i "s/(\(=\|>=\) $version)/(\1 $later)/g; s/^Version: $version$/Version: $later/" \
    "$tree/DEBIAN/control" $(ls "$tree/DEBIAN/shlibs" 2>/dev/null)
  out="$build/later/$(basename "${deb/_${version}_/_${later}_}")"
  mkdir -p "$build/later"
  dpkg-deb --root-owner-group -b "$tree" "$out" >/dev/null
  rm -rf "$tree"
  renumbered+=("$out")
done
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${renumbered[@]}" >/dev/null
check "upgraded every package to $later" sh -c \
  "test \"\$(dpkg-query -W -f='\${Version}\n' ${PACKAGES[*]} | sort -u)\" = '$later'"
check "the administrator's edit of the options file is kept" \
  grep -q "an edit of the administrator" /etc/default/ovix-servicemanager
check "the user and the socket's enablement are kept" sh -c \
  'getent passwd _ovix >/dev/null &&
   test -L /etc/systemd/system/sockets.target.wants/ovix-servicemanager.socket'
start_system_manager
check "the upgraded manager serves another user's client" \
  first_line_as_nobody "Found 0 services:" tarvik list
# Stopped as the socket unit would be stopped on removal, were systemd running; the socket is left
# behind, as a manager that stops otherwise leaves it, for the purge to clear.
stop_system_manager

# Removing leaves only the conffile and the user; purging leaves nothing: no file of the packages,
# no user or group, no enablement or its record, nothing in /run.
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "${PACKAGES[@]}" >/dev/null
check "removed: no program or library is left" sh -c \
  '! test -e /usr/sbin/ovix-servicemanager && ! test -e /usr/bin/tarvik &&
   ! ls /usr/lib/*/libovix* >/dev/null 2>&1'
check "removed: the conffile is kept until the purge" test -f /etc/default/ovix-servicemanager
# Those without conffiles or postrm are gone already; dpkg purges what is left of the others.
dpkg --purge "${PACKAGES[@]}" >/dev/null 2>&1
left_behind() {
  local path left=0
  for path in $package_paths /run/ovix; do
    if [ -e "$path" ] && ! grep -qxF "$path" <<<"$there_before"; then
      echo "left behind: $path" >&2
      left=1
    fi
  done
  return $left
}
check "purged: no package is known to dpkg" sh -c \
  "! dpkg-query -W -f='\${Status}\n' ${PACKAGES[*]} 2>/dev/null | grep -q installed"
check "purged: no file of the packages is left, nor /run/ovix" left_behind
check "purged: no user or group _ovix" sh -c '! getent passwd _ovix && ! getent group _ovix'
check "purged: no enablement and no record of it" sh -c \
  '! test -e /etc/systemd/system/sockets.target.wants/ovix-servicemanager.socket &&
   ! ls /var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | grep -q ovix'
echo "package stage: ${SECONDS}s"
