# Shared by the scripts in this folder: installing what a stage needs, and building.
# Sourced, not run.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

# need_packages PKG...: installs the Debian packages that are missing (as root), or says which
# to install and stops (as anyone else).
need_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # A mirror caught mid-update fails one index now and then; the install below says whether
  # what is needed could be had all the same.
  apt-get update -qq || echo "apt-get update failed in part; installing from what it read" >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What any build needs: ovixctl pads its columns by display width with libunistring.
BUILD_PACKAGES=(cmake make g++ libunistring-dev nlohmann-json3-dev)
# What the native build and its tests need; the UTF-8 decoder's test compares it with python3's.
NATIVE_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev googletest python3)

# configure_and_build DIR [CMAKE ARGS...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}
