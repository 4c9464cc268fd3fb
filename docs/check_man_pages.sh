#!/usr/bin/env bash
# Lints man pages as man(1) would render them: groff with every warning
# (-ww) and, when mandoc is installed, mandoc's lint at warning level. Any
# message fails the page.
#   check_man_pages.sh PAGE...
set -uo pipefail
status=0
for page in "$@"; do
  out=$(LC_ALL=C groff -ww -man -z "$page" 2>&1)
  if [ -n "$out" ]; then
    echo "check_man_pages: groff warns about $page:" >&2
    printf '%s\n' "$out" | sed 's/^/  | /' >&2
    status=1
  fi
  if command -v mandoc >/dev/null 2>&1; then
    out=$(mandoc -T lint -W warning "$page" 2>&1)
    if [ -n "$out" ]; then
      echo "check_man_pages: mandoc warns about $page:" >&2
      printf '%s\n' "$out" | sed 's/^/  | /' >&2
      status=1
    fi
  fi
done
[ $status -eq 0 ] && echo "check_man_pages: $# pages without warnings"
exit $status
