#!/bin/sh
# vekar-emu whose `run` serves the nodes through the kernel (--cuse), with
# nothing preloaded into the command: the vekar-emu the tests start in the
# real-kernel lane (run_command.h). Its other commands are vekar-emu's own.
#   vekar_emu_cuse.sh VEKAR_EMU [ARG...]
# It makes real device nodes: only in the lane's VM, never on a host.
[ "$(hostname)" = vekar-vm ] || { echo "vekar_emu_cuse.sh: only inside the lane's VM" >&2; exit 125; }
emu=$1
shift
if [ "${1:-}" = run ]; then
  shift
  exec "$emu" run --cuse --quiet "$@"
fi
exec "$emu" "$@"
