#!/usr/bin/env python3
"""Compiles every source file of the tree on its own, syntax only.

The test build compiles each target's sources in batches of sixteen as one unit, so a file that
misses an include builds there as long as an earlier file of its batch brings the header in.
This check takes the compile commands of a tree configured file by file (tests and benchmarks
included), drops the object output and runs each command with -fsyntax-only, JOBS at a time. It
prints each failing file with the compiler's messages and exits 1 if any failed.

With --batched TREE (a test tree built in batches, with the same flags), a file that opens one
of that tree's batches is left out: that build has compiled it on its own already.

usage: check-includes.py BUILD_DIR [JOBS] [--batched TREE]
"""
import glob
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def syntax_command(command: str) -> list[str]:
    """The compile command without its outputs (object, dependency file), syntax only."""
    args = shlex.split(command)
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if a not in ("-c", "-MD", "-MMD"):
            out.append(a)
        i += 1
    return out + ["-fsyntax-only"]


def batch_openers(tree: str) -> set[str]:
    """The first source of each batch (CMake's unity files) of a tree built in batches."""
    first = set()
    pattern = os.path.join(tree, "**", "Unity", "unity_*.cxx")
    for unity in glob.glob(pattern, recursive=True):
        with open(unity, encoding="utf-8") as f:
            m = re.search(r'^#include "([^"]+)"', f.read(), re.M)
        if m:
            first.add(os.path.abspath(m.group(1)))
    return first


def main() -> int:
    argv = sys.argv[1:]
    batched = None
    if "--batched" in argv:
        i = argv.index("--batched")
        if i + 1 >= len(argv):
            print(__doc__.strip().splitlines()[-1], file=sys.stderr)
            return 2
        batched = os.path.abspath(argv[i + 1])
        del argv[i : i + 2]
    if not argv:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build = os.path.abspath(argv[0])
    jobs = int(argv[1]) if len(argv) > 1 else os.cpu_count() or 1
    compiled_alone = batch_openers(batched) if batched else set()
    source_root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    seen = set()
    work = []
    for e in entries:
        path = os.path.abspath(os.path.join(e["directory"], e["file"]))
        # Generated files (the embedded front end) live in the build folder: not ours to check.
        if path.startswith(build + os.sep) or not path.startswith(source_root + os.sep):
            continue
        if path in seen:
            continue
        seen.add(path)
        if path in compiled_alone:
            continue
        work.append((path, e["directory"], syntax_command(e["command"])))
    work.sort()

    def check(item):
        path, directory, args = item
        r = subprocess.run(args, cwd=directory, capture_output=True, text=True)
        return path, r.returncode, r.stderr

    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, code, err in pool.map(check, work):
            if code != 0:
                failed.append(path)
                print(f"== {os.path.relpath(path, source_root)} does not compile on its own:")
                print(err.rstrip())
    print(f"check-includes: {len(work)} files compiled on their own, {len(failed)} failed"
          f" ({len(seen) - len(work)} more open a batch of the batched build)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
