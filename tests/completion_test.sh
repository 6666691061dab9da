#!/usr/bin/env bash
# Drives the bash completion of tarvik and ovixctl in a real bash against a running platform.
#   completion_test.sh BIN_DIR TARVIK_COMPLETION OVIXCTL_COMPLETION
set -u
BIN=$1
COMPLETION=$2
if [ -z "${OVIX_COMPLETION_INSIDE:-}" ]; then
  OVIX_COMPLETION_INSIDE=1 exec "$BIN/ovix-session" -- bash "$0" "$@"
fi
export PATH="$BIN:$PATH"
TRAPS=$(mktemp -d)  # a file appearing here means a name was run as a command
trap 'rm -rf "$TRAPS"' EXIT
ovix-stub --background alpha=a.IAlpha beta=b.IBeta gamma.ray=g.I || exit 1
source "$COMPLETION"
source "$3"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# complete_words "WORDS...": completes the last word of the line into COMPREPLY.
complete_words() {
  local line=$1
  # As readline would split the line: '=' is a word break of its own.
  local split=${line//=/ = }
  read -r -a COMP_WORDS <<<"$split"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "_${COMP_WORDS[0]}"
}

# complete_line "WORDS..." EXPECTED: completes the last word of the line, compares COMPREPLY.
complete_line() {
  local line=$1 expected=$2
  complete_words "$line"
  local actual=
  ((${#COMPREPLY[@]} > 0)) && actual=$(printf '%s|' "${COMPREPLY[@]}")
  [ "$actual" = "$expected" ] || fail "'$line' completed to '$actual', expected '$expected'"
}

[ "$(complete -p tarvik)" = "complete -F _tarvik tarvik" ] || fail "not registered"
complete_line "tarvik " "check|list|call|"
complete_line "tarvik c" "check|call|"
complete_line "tarvik -h l" "list|"
complete_line "tarvik -" "-h|-?|"
complete_line "tarvik check " "alpha|beta|gamma.ray|"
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
complete_line "ovixctl " "list|status|call|describe|wait|monitor|ping|"
complete_line "ovixctl --json --" "--system|--user|--address|--json|--timeout|--help|--version|"
complete_line "ovixctl --timeout 1 status g" "gamma.ray|"
complete_line "ovixctl call beta 1 u" "u32|u64|"
complete_line "ovixctl call beta 1 intent type=x " "action=|data=|type=|launchFlags=|component=|"
complete_line "ovixctl ping --count 3 al" "alpha|"
# Options after the command word count for nothing among its operands; a call's arguments are
# never options.
complete_line "ovixctl status --json g" "gamma.ray|"
complete_line "ovixctl call --timeout 2 beta --json 1 u" "u32|u64|"
complete_line "ovixctl ping --" "--system|--user|--address|--json|--timeout|--help|--version|--count|"
complete_line "ovixctl call beta 1 s16 --" ""

# Words that the shell then runs are real: the completed name answers.
[ "$(tarvik check beta)" = "Service beta: found" ] || fail "beta does not answer"

# Names that a shell runs or expands when it takes them as code. None holds white space (the
# manager refuses that), but ${IFS} stands in for it.
hostile=(
  "\$(touch\${IFS}$TRAPS/dollar)"
  "\`touch\${IFS}$TRAPS/backquote\`"
  "semi;touch\${IFS}$TRAPS/semicolon"
  "x'\"quotes"
  "*"
  "glob?[ab]"
  "back\\slash"
)
specs=()
for name in "${hostile[@]}"; do specs+=("$name=hostile.I"); done
ovix-stub --background -- "${specs[@]}" || exit 1
registered=(alpha beta gamma.ray "${hostile[@]}")

# completes_to_registered_names "LINE": every candidate, put on a command line as readline would
# and run by the shell, names one registered service, and together they name each exactly once.
completes_to_registered_names() {
  local line=$1 candidate
  complete_words "$line"
  local -a got=() expected=()
  for candidate in "${COMPREPLY[@]}"; do
    got+=("$(eval "tarvik check $candidate" 2>&1)")
  done
  for name in "${registered[@]}"; do expected+=("Service $name: found"); done
  local sortedGot sortedExpected
  sortedGot=$(printf '%s\n' "${got[@]}" | LC_ALL=C sort)
  sortedExpected=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
  [ "$sortedGot" = "$sortedExpected" ] ||
    fail "'$line': the candidates checked as: $sortedGot; expected: $sortedExpected"
}
completes_to_registered_names "tarvik check "
completes_to_registered_names "tarvik call "
completes_to_registered_names "ovixctl wait alpha "
# A prefix is matched as text, never as a pattern.
complete_line 'tarvik check *' '\*|'
complete_line 'tarvik check glob?' 'glob\?\[ab\]|'
complete_line 'tarvik check \$' '\$\(touch\$\{IFS\}'"$TRAPS"'/dollar\)|'
complete_line 'tarvik check x' "x\\'\\\"quotes|"

# An interface name may hold line feeds, and so forge list lines: one with an index out of range,
# one that shares the index of a real line. Neither is offered, nor is the real line it shadows.
forgery=$'f.I]\n99\t$(touch${IFS}'"$TRAPS"$'/forged99): [x]\n0\t$(touch${IFS}'"$TRAPS"$'/forged0): [y'
ovix-stub --background "forger=$forgery" || exit 1
[ "$(tarvik list | sed -n 2p)" = "0	\$(touch\${IFS}$TRAPS/dollar): [hostile.I]" ] ||
  fail "the name the forgery shadows is not at index 0: $(tarvik list | head -3)"
registered=(alpha beta gamma.ray forger "${hostile[@]}")
completes_to_registered_names "ovixctl status "  # whose list cannot be forged
registered=(alpha beta gamma.ray forger "${hostile[@]:1}")  # without the shadowed index 0
completes_to_registered_names "tarvik check "
complete_line "tarvik check f" "forger|"

# A service that never answers its interface query holds completion up for two seconds at most;
# the names listed before it are still offered.
ovix-stub --background --delay 60000 zzz.silent=z.I || exit 1
started=$SECONDS
complete_line "tarvik check ga" "gamma.ray|"
complete_line "ovixctl status ga" "gamma.ray|"
((SECONDS - started <= 8)) || fail "completion waited $((SECONDS - started)) s on a silent service"

# A described service's methods after its name, and then each parameter as a hint; the silent
# service holds none of it up past its two seconds.
ovix-demo --background || exit 1
complete_line "ovixctl call demo.counter " "add|get|reset|listen|unlisten|openSession|waitFor|"
complete_line "ovixctl call demo.counter r" "reset|"
complete_line "ovixctl call demo.activity startActivity " "<intent: ovix.demo.Intent>||"
complete_line "ovixctl call demo.counter add 5 " ""
# An object's parameter takes the one object a command line can give; only the service's own
# methods are offered, not those of the interfaces of its objects.
complete_line "ovixctl call demo.counter listen " "@listen|"
complete_line "ovixctl call demo.counter unlisten @" "@listen|"
complete_line "ovixctl call demo.counter listen @listen --c" "--count|"
complete_line "ovixctl call demo.counter ch" ""
complete_line "ovixctl call demo.counter add --a" "--address|--args|"
complete_line "ovixctl call zzz.silent " ""
complete_line "ovixctl describe demo.g" "demo.greeter|"
complete_line "ovixctl describe demo.greeter --" "--system|--user|--address|--json|--timeout|--help|--version|--interface|--against|"

for trap in "$TRAPS"/*; do
  [ -e "$trap" ] && fail "a name was run as a command: $trap exists"
done
echo "$failures failed"
[ "$failures" -eq 0 ]
