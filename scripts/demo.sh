#!/usr/bin/env bash
# The main job: builds libvekar and its tools and talks to the emulated SP.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh normal >/dev/null
emu=build/tools/vekar-emu
ctl=build/tools/vekarctl
state=${VEKAR_EMU_STATE:-$PWD/build/demo-state}
run() { echo "\$ vekarctl $*"; "$emu" run --state "$state" -- "$ctl" "$@"; }
run link
