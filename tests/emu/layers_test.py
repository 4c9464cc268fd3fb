#!/usr/bin/env python3
"""The emulator's parts meet only where they are meant to.

  layers_test.py EMU_DIR

Follows every quoted #include of every file under EMU_DIR (emu/), file by
file and through the headers it reaches, and fails when:
  - a file of kernel/ reaches a header of sp/ or testbed/, or a file of sp/ one
    of kernel/ or testbed/ (the drivers and the SP meet at interface/);
  - a file of interface/ reaches a header of kernel/, sp/ or testbed/;
  - a file outside a part reaches that part's state (its *_state.h headers),
    except state.cc, where the parts' states are put together.
Prints each offending chain of includes, then "N passed, N failed".
"""
import os
import re
import sys

PARTS = ("kernel", "sp", "testbed")
# The part whose headers each part may not reach.
FORBIDDEN = {
    "kernel": ("sp", "testbed"),
    "sp": ("kernel", "testbed"),
    "interface": ("kernel", "sp", "testbed"),
}
COMPOSITION_ROOT = "state.cc"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def part_of(rel):
    head = rel.split("/", 1)[0]
    return head if "/" in rel else ""


def is_state_header(rel):
    return part_of(rel) in PARTS and rel.endswith("_state.h")


def resolve(emu, rel, name):
    """The file under emu/ that `#include "name"` in `rel` names, or None."""
    for base in (os.path.dirname(rel), "", "include"):
        cand = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(emu, cand)):
            return cand.replace(os.sep, "/")
    return None


def direct_includes(emu, rel, cache):
    if rel not in cache:
        with open(os.path.join(emu, rel), encoding="utf-8") as f:
            names = INCLUDE.findall(f.read())
        cache[rel] = [r for r in (resolve(emu, rel, n) for n in names) if r is not None]
    return cache[rel]


def reached(emu, start, cache):
    """Every header `start` reaches, each with the chain that reaches it."""
    chains = {}
    todo = [(start, [start])]
    while todo:
        rel, chain = todo.pop()
        for inc in direct_includes(emu, rel, cache):
            if inc not in chains and inc != start:
                chains[inc] = chain + [inc]
                todo.append((inc, chain + [inc]))
    return chains


def problems_of(emu, rel, cache):
    part = part_of(rel)
    out = []
    for header, chain in sorted(reached(emu, rel, cache).items()):
        where = part_of(header)
        if where in FORBIDDEN.get(part, ()):
            out.append("%s reaches %s/: %s" % (rel, where, " -> ".join(chain)))
        elif is_state_header(header) and where != part and rel != COMPOSITION_ROOT:
            out.append("%s reaches %s's state: %s" % (rel, where, " -> ".join(chain)))
    return out


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    emu = sys.argv[1]
    files = []
    for root, _, names in os.walk(emu):
        for n in names:
            if n.endswith((".h", ".cc")):
                files.append(os.path.relpath(os.path.join(root, n), emu).replace(os.sep, "/"))
    if not any(part_of(f) == p for f in files for p in PARTS):
        print("layers_test: no kernel/, sp/ or testbed/ under %s" % emu, file=sys.stderr)
        return 2
    cache = {}
    passed = failed = 0
    for rel in sorted(files):
        found = problems_of(emu, rel, cache)
        for p in found:
            print("FAIL: " + p)
        if found:
            failed += 1
        else:
            passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
