#!/usr/bin/env bash
# Sets up and builds the programs, then starts the demo platform and uses it with tarvik.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_packages cmake make g++
configure_and_build "$ROOT/build-demo" -DOVIX_TESTS=OFF >/dev/null
BIN="$ROOT/build-demo/bin"

exec "$BIN/ovix-session" --demo -- /bin/sh -c '
  run() { printf "\n$ tarvik %s\n" "$*"; "$0" "$@"; }
  run list
  run check demo.counter
  run call demo.counter 1 i32 5
  run call demo.counter 1 i32 37
  run call demo.greeter 1 s16 World
  run call demo.activity 1 intent action=VIEW data=https://example.org launchFlags=4
' "$BIN/tarvik"
