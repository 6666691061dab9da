#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for a fixed time from
# its seed corpus. Fails on any crash, leak or sanitizer report.
#
#   scripts/fuzz.sh [SECONDS_EACH]     (default 30)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

seconds=${1:-30}
need_packages cmake make clang libclang-rt-14-dev libunistring-dev nlohmann-json3-dev

printf '\n== fuzzing, %ss per target ==\n' "$seconds"
SECONDS=0
CC=clang CXX=clang++ configure_and_build "$ROOT/build-fuzz" -DOVIX_FUZZ=ON -DOVIX_WERROR=ON >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in parcel_fuzz frame_fuzz objects_fuzz unicode_fuzz call_arguments_fuzz manager_fuzz definitions_fuzz; do
  mkdir -p "$work/$target"
  # New inputs go to the scratch folder; the checked-in seeds are only read.
  if ! "$ROOT/build-fuzz/bin/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -close_fd_mask=3 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" \
      "$work/$target" "$ROOT/fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log" >&2
    echo "$target: FAILED (artifacts: $(ls "$work" | grep -E 'crash|leak|timeout|oom' || true))" >&2
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target.log" | grep -o '[0-9]*$')
  printf '%-22s %12s executions, no finding\n' "$target" "$runs"
done
echo "fuzzing stage: ${SECONDS}s"
