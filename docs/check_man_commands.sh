#!/usr/bin/env bash
# Checks that a man page documents every command a tool's --help lists, so
# that a command added to the tool fails this test until its page has it.
# A help line indented by exactly two spaces names a command by its leading
# lower-case words ("  event wait ID [TIMEOUT]" names "event wait"); the page
# must hold a .TP item whose tag line begins with those words.
#   check_man_commands.sh PAGE TOOL [ARG...]   (TOOL ARG... --help is run)
set -uo pipefail
page=$1
shift
help=$("$@" --help 2>&1) || { echo "check_man_commands: '$* --help' failed" >&2; exit 1; }
# The page's item tags as text, one per line: the line after each .TP, a
# font macro's arguments joined as troff joins them (.B and .I with spaces,
# the alternating ones such as .BR without), font escapes and \- undone.
tags=$(awk '
  function text(line,    macro, args, n, i, c, quoted, word, out, sep) {
    if (line !~ /^\./) return line
    macro = line; sub(/ .*/, "", macro)
    args = substr(line, length(macro) + 2)
    sep = (macro == ".B" || macro == ".I") ? " " : ""
    n = 0; word = ""; quoted = 0; out = ""
    for (i = 1; i <= length(args); i++) {
      c = substr(args, i, 1)
      if (c == "\"") { quoted = !quoted; continue }
      if (c == " " && !quoted) { if (word != "") { out = out (n++ ? sep : "") word; word = "" } continue }
      word = word c
    }
    if (word != "") out = out (n++ ? sep : "") word
    return out
  }
  tag { print text($0); tag = 0 }
  /^\.TP/ { tag = 1 }' "$page" | sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g')
missing=0 count=0
while IFS= read -r name; do
  [ -n "$name" ] || continue
  count=$((count + 1))
  # A here-string, not a pipe: grep -q stops at the first match, and the
  # writer's SIGPIPE would then fail the pipeline under pipefail.
  if ! grep -q -E "^$name( |\$)" <<<"$tags"; then
    echo "check_man_commands: $page does not document '$name' (listed by '$* --help'): add a .TP item for it" >&2
    missing=1
  fi
done < <(printf '%s\n' "$help" | grep -E '^  [a-z]' |
         sed -E 's/^  //; s/^(([a-z][a-z0-9-]*)( [a-z][a-z0-9-]*)*)( .*)?$/\1/' | sort -u)
[ $count -gt 0 ] || { echo "check_man_commands: '$* --help' lists no commands" >&2; exit 1; }
[ $missing -eq 0 ] && echo "check_man_commands: $page documents the $count commands of '$* --help'"
exit $missing
