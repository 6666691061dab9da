#!/usr/bin/env bash
# Drives tarvik's bash completion in a real bash against a running platform.
#   completion_test.sh BIN_DIR COMPLETION_FILE
set -u
BIN=$1
COMPLETION=$2
if [ -z "${OVIX_COMPLETION_INSIDE:-}" ]; then
  OVIX_COMPLETION_INSIDE=1 exec "$BIN/ovix-session" -- bash "$0" "$@"
fi
export PATH="$BIN:$PATH"
ovix-stub --background alpha=a.IAlpha beta=b.IBeta "gamma ray=g.I" || exit 1
source "$COMPLETION"

failures=0
# complete_line "WORDS..." EXPECTED: completes the last word of the line, compares COMPREPLY.
complete_line() {
  local line=$1 expected=$2
  # As readline would split the line: '=' is a word break of its own.
  local split=${line//=/ = }
  read -r -a COMP_WORDS <<<"$split"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tarvik
  local actual=
  ((${#COMPREPLY[@]} > 0)) && actual=$(printf '%s|' "${COMPREPLY[@]}")
  if [ "$actual" != "$expected" ]; then
    echo "FAIL: '$line' completed to '$actual', expected '$expected'"
    failures=$((failures + 1))
  fi
}

[ "$(complete -p tarvik)" = "complete -F _tarvik tarvik" ] || { echo "FAIL: not registered"; failures=$((failures + 1)); }
complete_line "tarvik " "check|list|call|"
complete_line "tarvik c" "check|call|"
complete_line "tarvik -h l" "list|"
complete_line "tarvik -" "-h|-?|"
complete_line "tarvik check " "alpha|beta|gamma ray|"
complete_line "tarvik check al" "alpha|"
complete_line "tarvik check alpha " ""
complete_line "tarvik call b" "beta|"
complete_line "tarvik call beta " ""
complete_line "tarvik call beta 1 " "i32|s16|null|intent|"
complete_line "tarvik call beta 1 i" "i32|intent|"
complete_line "tarvik call beta 1 i32 " ""
complete_line "tarvik call beta 1 i32 7 s" "s16|"
complete_line "tarvik call beta 1 intent " "action=|data=|type=|launchFlags=|component=|"
complete_line "tarvik call beta 1 intent action=VIEW la" "launchFlags=|"
complete_line "tarvik call beta 1 intent action=" ""
complete_line "tarvik list " ""

# Words that the shell then runs are real: the completed name answers.
[ "$(tarvik check beta)" = "Service beta: found" ] || failures=$((failures + 1))
echo "$failures failed"
[ "$failures" -eq 0 ]
