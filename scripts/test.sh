#!/usr/bin/env bash
# Sets up what the tests need and runs them all: the native suite, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, built to behave as on a kernel without
# SO_PASSRIGHTS (where peers can pass descriptors and the platform disposes of them), then the
# ARMv7-A suite under emulation.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_packages "${NATIVE_PACKAGES[@]}"

stage() { printf '\n== %s ==\n' "$1"; }

stage "native build and tests"
SECONDS=0
# Release, as users build it, so that what the optimiser warns of there stops the build here.
configure_and_build "$ROOT/build" -DOVIX_WERROR=ON -DCMAKE_BUILD_TYPE=Release
build_last_release "$ROOT/build-last-release"
run_tests "$ROOT/build" --timeout 300
echo "native stage: ${SECONDS}s"

stage "sanitizer build and tests (ASan, UBSan; as on a kernel without SO_PASSRIGHTS)"
SECONDS=0
configure_and_build "$ROOT/build-sanitize" -DOVIX_WERROR=ON -DOVIX_SANITIZE=ON \
  -DOVIX_PRETEND_NO_PASSRIGHTS=ON
run_tests "$ROOT/build-sanitize" --timeout 300
echo "sanitizer stage: ${SECONDS}s"

"$ROOT/scripts/test-arm.sh"
