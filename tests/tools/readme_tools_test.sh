#!/usr/bin/env bash
# The README's tools section runs as shown, in order, from a fresh state
# directory: every command of its first code blocks (up to the next heading)
# exits 0, run from a directory whose build/ is this build.
#   readme_tools_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1 build_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vekar-readme-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "README tools test: $*" >&2; exit 1; }
ln -s "$build_dir" "$work/build"
# The indented lines of the section, unindented: the shell reads a command
# spread over lines (a quoted script) as one.
awk '/^## The tools$/ { on = 1; next } on && /^##/ { exit } on && /^    / { print substr($0, 5) }' \
  "$source_dir/README.md" >"$work/commands"
[ "$(grep -c 'build/tools/' "$work/commands")" -ge 10 ] || fail "no commands found in the section"
n=0
while IFS= read -r line || [ -n "$line" ]; do
  command=$line
  # Lines that continue a quoted script belong to the command before.
  while [ "$(printf '%s' "$command" | tr -cd "'" | wc -c)" -gt 0 ] &&
        [ $(( $(printf '%s' "$command" | tr -cd "'" | wc -c) % 2 )) -ne 0 ]; do
    IFS= read -r more || fail "an unfinished quote in: $command"
    command+=$'\n'$more
  done
  case "$command" in ''|'#'*) continue ;; esac
  # The real-kernel lane (VEKAR_TEST_CUSE=1, tests/support/run_command.h):
  # each sandbox serves the nodes through the kernel, nothing preloaded.
  [ "${VEKAR_TEST_CUSE:-}" = 1 ] && command=${command//vekar-emu run /vekar-emu run --cuse }
  n=$((n + 1))
  out=$(cd "$work" && env VEKAR_EMU_STATE="$work/state" XDG_STATE_HOME="$work/xdg" HOME="$work" \
          bash -c "$command" 2>&1 </dev/null)
  rc=$?
  printf '$ %s\n%s\n' "$command" "$out"
  [ "$rc" -eq 0 ] || fail "exit status $rc of: $command"
done <"$work/commands"
echo "$n commands ran"
exit 0
