#!/usr/bin/env bash
# Prints what a shared library exports, one demangled name a line, sorted: the form of
# packaging/libovix.symbols-list, which the package check compares with the packaged library.
# After a deliberate change to libovix's exports, write the list again from a Release build:
#   scripts/exported-symbols.sh build-package/ovix/lib/libovix.so.0 > packaging/libovix.symbols-list
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 LIBRARY" >&2; exit 2; }
nm --dynamic --defined-only --demangle --format=just-symbols "$1" | LC_ALL=C sort -u
