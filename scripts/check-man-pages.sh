#!/usr/bin/env bash
# check-man-pages.sh PAGE...: each man page (plain or gzipped) renders as written. groff has
# nothing to warn of, and in what `man -l` shows, the tag of every tagged paragraph (.TP) stands
# whole on one line. A tag is the one line after .TP: one written across two lines loses its end
# to the paragraph ("monitor [--count" above "N] One line..."), which leaves a bracket open.
set -euo pipefail

# What man shows of the page on standard input: 80 columns, plain text.
render() { MANWIDTH=80 man -l - 2>/dev/null | col -bx; }

failed=0
for page in "$@"; do
  text=$(gzip -dcf "$page")
  warnings=$(groff -ww -z -man <<<"$text" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$page: groff warns: $warnings" >&2
    failed=1
  fi
  # The tags alone, a paragraph each under a heading of one letter, as the page shows them: one
  # line each, its line ends written as \n.
  tags=$(awk 'after { print; print ".PP"; after = 0 } /^\.TP/ { after = 1 }' <<<"$text")
  [ -n "$tags" ] || continue
  alone=$(printf '.TH X 1\n.SH X\n%s\n' "$tags" | render |
    awk -v RS= 'NR > 1 { sub(/^X\n/, ""); gsub(/\n */, "\\n"); sub(/^ */, ""); print }' |
    sed '$d')
  # Each must start a line of the page as it is shown, whole, with nothing open.
  awk -v page="$page" '
    FNR == NR { sub(/^ +/, ""); shown[FNR] = $0; lines = FNR; next }
    function count(text, c) { return gsub("\\" c, "", text) }
    {
      if (index($0, "\\n")) { why = "runs over more than one line" }
      else if (count($0, "[") != count($0, "]") || count($0, "(") != count($0, ")")) {
        why = "leaves a bracket open (is the rest of it on the next line?)"
      } else {
        why = "does not start a line of its own"
        for (i = 1; i <= lines; ++i) {
          rest = substr(shown[i], length($0) + 1)
          if (index(shown[i], $0) == 1 && (rest == "" || rest ~ /^ /)) { why = ""; break }
        }
      }
      if (why != "") { print page ": a tag " why ": " $0 > "/dev/stderr"; bad = 1 }
    }
    END { exit bad }' <(render <<<"$text") <(printf '%s\n' "$alone") || failed=1
done
exit "$failed"
