# Cross build for ARMv7-A Linux, hard-float: Debian's armhf baseline.
#   cmake -S . -B build-armv7a -DCMAKE_TOOLCHAIN_FILE=cmake/armv7a-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(OVIX_ARM_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${OVIX_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${OVIX_ARM_FLAGS}")

# The toolchain's own libraries live under /usr/arm-linux-gnueabihf; other libraries for the
# target come from Debian's multiarch packages (libunistring-dev:armhf), with their archives in
# /usr/lib/arm-linux-gnueabihf and their headers in /usr/include, where the cross compiler looks
# too. The architecture's name makes CMake look in lib/arm-linux-gnueabihf and never in the
# native lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test binaries run under user-mode emulation; the programs they start run through the kernel's
# binfmt handler for ARM (scripts/test-arm.sh registers it). Static linking means no library
# prefix is needed.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
