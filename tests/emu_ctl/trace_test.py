#!/usr/bin/env python3
"""The timeline of `vekar-emu run --trace FILE` and `vekar-emu ctl trace FILE`.

A known sequence runs in a sandbox: an activation (whose CMACs the IAR
service works out without the state lock), an exchange on sp_echo
(registration, send, get, release), an exchange an injected fault fails, and a restart
watcher whose library thread blocks in a wait that the SP's restart ends.
Both files must parse as Chrome trace JSON and show it: the exchange's
commands in order on one thread without overlap, the fault inside the
command it failed, the blocked wait spanning the restart, and the restart,
link and boot instants in their order.

  trace_test.py BUILD_DIR
"""
import json
import os
import subprocess
import sys
import tempfile


def fail(why):
    print("trace test: " + why, file=sys.stderr)
    sys.exit(1)


def check(trace, label):
    events = trace.get("traceEvents")
    if not isinstance(events, list) or not events:
        fail(f"{label}: no traceEvents")
    named = {(e["pid"], e["tid"]) for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
    slices = [e for e in events if e["ph"] == "X"]
    instants = [e for e in events if e["ph"] == "i"]
    for e in slices:
        if not (isinstance(e["ts"], (int, float)) and isinstance(e["dur"], (int, float)) and e["dur"] >= 0):
            fail(f"{label}: a slice without ts and dur: {e}")
        if e["cat"] == "driver" and (e["pid"], e["tid"]) not in named:
            fail(f"{label}: the track of {e} has no thread name")

    def on_echo(name, result):
        return [e for e in slices if e["name"] == name and e["args"].get("channel") == "sp_echo"
                and e["args"]["result"] == result]

    # The plain exchange: one thread, in order, one after the other.
    sends = on_echo("send-message", "0")
    if not sends:
        fail(f"{label}: no send-message on sp_echo")
    send = sends[0]
    thread = [e for e in slices if (e["pid"], e["tid"]) == (send["pid"], send["tid"])]
    names = [e["name"] for e in sorted(thread, key=lambda e: e["ts"])]
    if names != ["register", "send-message", "get-message", "unregister"]:
        fail(f"{label}: the exchange's thread shows {names}")
    ordered = sorted(thread, key=lambda e: e["ts"])
    for a, b in zip(ordered, ordered[1:]):
        if a["ts"] + a["dur"] > b["ts"]:
            fail(f"{label}: {a['name']} overlaps {b['name']} on one thread")
    if send["args"]["device"] != "control" or send["args"]["size"] != 2:
        fail(f"{label}: the send's device and size: {send['args']}")

    # The fault, inside the command it failed.
    failed = on_echo("send-message", "-5 EIO")
    faults = [e for e in instants if e["name"] == "injected fault"]
    if len(failed) != 1 or len(faults) != 1:
        fail(f"{label}: {len(failed)} failed sends, {len(faults)} faults")
    f, c = faults[0], failed[0]
    if (f["pid"], f["tid"]) != (c["pid"], c["tid"]) or not c["ts"] <= f["ts"] <= c["ts"] + c["dur"]:
        fail(f"{label}: the fault {f} is not inside the send it failed {c}")
    if f["args"] != {"command": "send-message", "errno": "EIO"}:
        fail(f"{label}: the fault's args {f['args']}")

    # The restart and what follows it, on the SP's track, in order.
    sp = sorted((e for e in instants if e["cat"] == "sp"), key=lambda e: e["ts"])
    restart = [e for e in sp if e["name"] == "SP restart"]
    if len(restart) != 1:
        fail(f"{label}: {len(restart)} restarts")
    after = [e["name"] for e in sp if e["ts"] >= restart[0]["ts"]]
    if after != ["SP restart", "link down", "link up", "SP boot"]:
        fail(f"{label}: after the restart the SP's track shows {after}")
    # The watcher's wait: a slice of another thread of the watcher's process
    # that began before the restart and ended with it, after its registration.
    t = restart[0]["ts"]
    up = [e for e in sp if e["name"] == "link up" and e["ts"] > t][0]["ts"]
    waits = [e for e in slices if e["cat"] == "driver" and e["ts"] < t <= e["ts"] + e["dur"] <= up + 1000]
    if not waits:
        fail(f"{label}: no blocked command ended by the restart")
    w = waits[0]
    regs = [e for e in slices if e["pid"] == w["pid"] and e["name"] == "register"]
    if not regs or regs[0]["tid"] == w["tid"] or regs[0]["ts"] > w["ts"]:
        fail(f"{label}: the blocked wait {w} is not the registered watcher's thread's")

    # The SP apps' work without the lock (the IAR service's CMACs of the
    # activation), on its own track, each inside the command that ran it.
    work = [e for e in slices if e["cat"] == "sp" and e["tid"] == 2 and e["pid"] == 0]
    if not work:
        fail(f"{label}: no unlocked work")
    for u in work:
        a = u["args"]
        inside = [e for e in slices if e["cat"] == "driver" and (e["pid"], e["tid"]) == (a["caller_pid"], a["caller_tid"])
                  and e["ts"] <= u["ts"] and u["ts"] + u["dur"] <= e["ts"] + e["dur"] + 0.001
                  and e["args"].get("channel") == a["channel"]]
        if not inside:
            fail(f"{label}: the unlocked work {u} is inside no command of its caller")


def main():
    build = sys.argv[1]
    emu, ctl = os.path.join(build, "tools/vekar-emu"), os.path.join(build, "tools/vekarctl")
    with tempfile.TemporaryDirectory(prefix="vekar-trace-test.") as work:
        run_trace, ctl_trace = os.path.join(work, "run.json"), os.path.join(work, "ctl.json")
        script = (f"{ctl} iar activate >/dev/null && {ctl} send sp_echo 0102 >/dev/null && {emu} ctl fail send-message 1 EIO && "
                  f"! {ctl} send sp_echo 03 2>/dev/null && "
                  f"{{ {ctl} watch-restart sp_echo --timeout 10000 >/dev/null & }} && "
                  f"until {emu} ctl log | grep -q 'link-state'; do sleep 0.02; done && sleep 0.2 && "
                  f"{emu} ctl restart && wait && {emu} ctl trace {ctl_trace} && ! {emu} ctl trace 2>/dev/null")
        r = subprocess.run([emu, "run", "--state", os.path.join(work, "state"), "--trace", run_trace, "--",
                            "sh", "-c", script], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            fail(f"the sequence failed ({r.returncode}): {r.stdout}{r.stderr}")
        if "trace written to " + ctl_trace not in r.stdout:
            fail(f"ctl trace did not say where it wrote: {r.stdout}")
        for path, label in ((run_trace, "run --trace"), (ctl_trace, "ctl trace")):
            with open(path, encoding="utf-8") as f:
                try:
                    trace = json.load(f)
                except ValueError as e:
                    fail(f"{label}: not JSON: {e}")
            check(trace, label)
    return 0


if __name__ == "__main__":
    sys.exit(main())
