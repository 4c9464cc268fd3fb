#!/usr/bin/env bash
# The main job: builds libvekar and its tools and talks to the emulated SP
# through vekarctl, inside the sandbox that vekar-emu sets up.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh normal >/dev/null
emu=build/tools/vekar-emu
ctl=build/tools/vekarctl
state=${VEKAR_EMU_STATE:-$PWD/build/demo-state}
run() { echo "\$ vekarctl $*"; "$emu" run --state "$state" -- "$ctl" "$@"; echo; }
run link
run send sp_echo 48656c6c6f2c20535021
run event query 0
run wait-link-up
run enable-ssr
run restart-sp
