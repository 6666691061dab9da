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
  # apt-get runs quietly, and on a fresh machine for a minute or more: say so before it starts.
  echo "Installing ${missing[*]} (and what they need) with apt-get, quietly: a minute or more" \
    "on a fresh machine" >&2
  export DEBIAN_FRONTEND=noninteractive
  # A mirror caught mid-update fails one index now and then; the install below says whether
  # what is needed could be had all the same.
  apt-get update -qq || echo "apt-get update failed in part; installing from what it read" >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  echo "Installed ${missing[*]}" >&2
}

# What any build needs: ovixctl pads its columns by display width with libunistring.
BUILD_PACKAGES=(cmake make g++ libunistring-dev nlohmann-json3-dev)
# What the native build and its tests need; the UTF-8 decoder's test compares it with python3's,
# and the last release's programs, run against this one's, are built from the history by git.
NATIVE_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev googletest python3 git)

# run_tests DIR [CTEST ARGS...]: runs the tests of the build DIR, then names each test that
# skipped itself, with the reason it gave (GTEST_SKIP's message), which ctest keeps in its log but
# does not print.
run_tests() {
  local dir=$1
  shift
  (cd "$dir" && ctest -j "$JOBS" --output-on-failure "$@")
  awk '/: Skipped$/ { skipped = 1; reason = ""; next }
       skipped && /^\[  SKIPPED \] / {
         print "skipped: " $4 ": " (reason == "" ? "(no reason given)" : reason)
         skipped = 0
         next
       }
       skipped { reason = reason (reason == "" ? "" : " ") $0 }' \
    "$dir/Testing/Temporary/LastTest.log"
}

# configure_and_build DIR [CMAKE ARGS...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# The last release, whose programs speak protocol version 3: the tests run them against this one's
# (tests/call_model_test.cpp), from a build of that commit made here.
LAST_RELEASE=6351073

# build_last_release DIR: builds the last release's tarvik, ovixctl and ovix-stub into DIR/bin from
# the history, and exports OVIX_LAST_RELEASE_BIN for the tests; says so and does nothing where the
# clone has no such history.
build_last_release() {
  local dir=$1
  if ! git -C "$ROOT" cat-file -e "$LAST_RELEASE^{commit}" 2>/dev/null; then
    echo "the last release ($LAST_RELEASE) is not in this clone's history: its programs are not" \
      "run against this one's" >&2
    return 0
  fi
  rm -rf "$dir/src"
  mkdir -p "$dir/src"
  git -C "$ROOT" archive "$LAST_RELEASE" | tar -x -C "$dir/src"
  cmake -S "$dir/src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DOVIX_TESTS=OFF >/dev/null
  cmake --build "$dir" -j "$JOBS" --target tarvik ovixctl ovix-stub >/dev/null
  export OVIX_LAST_RELEASE_BIN="$dir/bin"
}
