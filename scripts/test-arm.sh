#!/usr/bin/env bash
# Cross-builds everything for ARMv7-A (hard-float) and runs the whole test suite, unit and
# end-to-end, under user-mode emulation.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# ovixctl links libunistring's ARM archive, which Debian's multiarch installs beside the native
# one (the toolchain file says where CMake finds it): dpkg must know the armhf architecture first.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "The armhf architecture is not enabled; as root: dpkg --add-architecture armhf" >&2
    exit 1
  fi
  dpkg --add-architecture armhf  # need_packages reads the package lists again below
fi
# The cross compiler brings the ARM readelf and gcc used below; python3 is for the UTF-8 test.
need_packages cmake make googletest python3 g++-arm-linux-gnueabihf qemu-user-static binfmt-support \
  libunistring-dev:armhf nlohmann-json3-dev

# The end-to-end tests start ARM programs from ARM programs, so the kernel must hand ARM
# executables to the emulator by itself: register the handler when it is not registered.
ensure_arm_binfmt() {
  local probe="$ROOT/build-armv7a/binfmt-probe"
  mkdir -p "$ROOT/build-armv7a"
  printf 'int main(void) { return 42; }\n' | arm-linux-gnueabihf-gcc -static -x c - -o "$probe"
  local status=0
  "$probe" 2>/dev/null || status=$?
  [ "$status" -eq 42 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "ARM executables do not run here; as root: update-binfmts --enable qemu-arm" >&2
    exit 1
  fi
  [ -e /proc/sys/fs/binfmt_misc/register ] ||
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  update-binfmts --enable qemu-arm >/dev/null 2>&1 ||
    update-binfmts --import qemu-arm >/dev/null 2>&1 || true
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ]; then
    # No update-binfmts entry: register qemu's handler by hand, opened now (F) so it works
    # wherever the tests run.
    echo ':qemu-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-arm-static:F' \
      >/proc/sys/fs/binfmt_misc/register
  fi
  status=0
  "$probe" 2>/dev/null || status=$?
  if [ "$status" -ne 42 ]; then
    echo "ARM executables still do not run under emulation (status $status)" >&2
    exit 1
  fi
}

printf '\n== ARMv7-A cross build and tests (user-mode emulation) ==\n'
SECONDS=0
ensure_arm_binfmt
# The interface generator runs on this machine while the ARM build is made: built for it first.
cmake -S "$ROOT" -B "$ROOT/build-idl-native" -DCMAKE_BUILD_TYPE=Release -DOVIX_TESTS=OFF >/dev/null
cmake --build "$ROOT/build-idl-native" --target ovix-idl -j "$JOBS" >/dev/null
configure_and_build "$ROOT/build-armv7a" -DOVIX_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/armv7a-linux-gnueabihf.cmake" \
  -DOVIX_IDL_EXECUTABLE="$ROOT/build-idl-native/bin/ovix-idl"
arm-linux-gnueabihf-readelf -h "$ROOT/build-armv7a/bin/tarvik" | grep -q 'Machine: *ARM$' || {
  echo "the ARM build did not produce ARM executables" >&2
  exit 1
}
run_tests "$ROOT/build-armv7a" --timeout 600
echo "ARMv7-A stage: ${SECONDS}s"
