#!/usr/bin/env bash
# Sets up and builds the programs, then starts the demo platform and uses it with tarvik and
# ovixctl, and says how to go on by hand.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_packages "${BUILD_PACKAGES[@]}"
BIN="$ROOT/build-demo/bin"
printf 'Building the programs into %s:\n' "$BIN"
configure_and_build "$ROOT/build-demo" -DCMAKE_BUILD_TYPE=Release -DOVIX_TESTS=OFF

status=0
"$BIN/ovix-session" --demo -- /bin/sh -c '
  ovixctl=$1
  run() { printf "\n$ tarvik %s\n" "$*"; "$0" "$@"; }
  ctl() { printf "\n$ ovixctl %s\n" "$*"; "$ovixctl" "$@"; }
  run list
  run check demo.counter
  run call demo.counter 1 i32 5
  run call demo.counter 1 i32 37
  run call demo.greeter 1 s16 World
  run call demo.activity 1 intent action=VIEW data=https://example.org launchFlags=4
  run call demo.counter 99
  echo "(exit status $?)"
  ctl list
  ctl --json status demo.echo
  ctl describe demo.counter
  ctl call demo.counter add 2
' "$BIN/tarvik" "$BIN/ovixctl" || status=$?

# The session above has ended with its demo services. The programs stay in the build folder;
# with it on PATH, the README's short session runs as shown.
cat <<EOT

To go on by hand, put the programs on PATH and start a session with the demo services:

    export PATH="$BIN:\$PATH"
    ovix-session --demo -- sh

then try tarvik list, tarvik check demo.counter, tarvik call demo.greeter 1 s16 World,
ovixctl list, ovixctl describe demo.activity, ovixctl call demo.greeter greet World,
ovixctl monitor, ... and leave the session with exit.
EOT
exit "$status"
