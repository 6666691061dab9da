#!/usr/bin/env bash
# Sets up what the tests need and runs them all: the native suite, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, built to behave as on a kernel without
# SO_PASSRIGHTS (where peers can pass descriptors and the platform disposes of them), then the
# library's tests and the call model's under ThreadSanitizer, then the ARMv7-A suite under
# emulation.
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

stage "ThreadSanitizer build and tests (the library's, and the call model's end to end)"
SECONDS=0
configure_and_build "$ROOT/build-tsan" -DOVIX_WERROR=ON -DOVIX_TSAN=ON
# Every race is a failure: a report ends the test that made it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
run_tests "$ROOT/build-tsan" --timeout 300 -L '^ovix_lib_test$'
run_tests "$ROOT/build-tsan" --timeout 300 -R '^(CallModel|Objects|ServicePlatform|LaterTest|DemoCounter)\.'
unset TSAN_OPTIONS
echo "ThreadSanitizer stage: ${SECONDS}s"

"$ROOT/scripts/test-arm.sh"
