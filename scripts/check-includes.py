#!/usr/bin/env python3
"""Compiles every source file of the tree on its own, syntax only.

The test build compiles each target's sources in batches of sixteen as one unit, so a file that
misses an include builds there as long as an earlier file of its batch brings the header in.
This check takes the compile commands of a tree configured file by file (tests and benchmarks
included), drops the object output and runs each command with -fsyntax-only, JOBS at a time. It
prints each failing file with the compiler's messages and exits 1 if any failed.

With --batched TREE (a test tree built in batches, with the same flags), a file that opens one
of that tree's batches is left out: that build has compiled it on its own already.

With --passed LIST, a file is not compiled again when LIST names it with the digest it has now:
the SHA-256 of the compiler's own program, the file's command and every file its preprocessor
reads (the file and each header it includes, found by a run of the preprocessor alone, -M, with
their contents). Those are all that decide whether the file compiles, so a digest listed by a
run that compiled the file says how compiling it again would end, at a tenth of the cost. A file
whose digest changed, or that LIST does not name, is compiled. With --record the list is then
written anew: every file that compiles on its own now, with its digest, one line each ("digest
path", the path from the source root), in path order.

usage: check-includes.py BUILD_DIR [JOBS] [--batched TREE] [--passed LIST [--record]]
"""
import glob
import hashlib
import json
import os
import re
import shlex
import shutil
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


def file_digest(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def make_rule_paths(rule: str) -> list[str]:
    """The prerequisites of a make rule as the preprocessor writes it (-M)."""
    body = rule.split(":", 1)[1] if ":" in rule else ""
    body = body.replace("\\\n", " ")
    paths, cur, i = [], [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body) and body[i + 1] in " #":
            cur.append(body[i + 1])
            i += 2
            continue
        if c.isspace():
            if cur:
                paths.append("".join(cur))
                cur = []
        else:
            cur.append(c)
        i += 1
    if cur:
        paths.append("".join(cur))
    return paths


class Digests:
    """Digests of what decides whether a file compiles: compiler, command and every file read."""

    def __init__(self, source_root: str, build: str):
        self.source_root = source_root
        self.build = build
        self.files: dict[str, str] = {}
        self.compilers: dict[str, str] = {}

    def _place(self, text: str) -> str:
        # The clone's and the tree's folders, so that a digest holds in any checkout.
        return text.replace(self.build, "<build>").replace(self.source_root, "<source>")

    def _compiler(self, driver: str) -> str:
        """The driver's version and program, and the compiler proper's program."""
        if driver not in self.compilers:
            def ask(option: str) -> str:
                return subprocess.run([driver, option], capture_output=True, text=True).stdout

            h = hashlib.sha256()
            h.update(ask("--version").encode())
            proper = ask("-print-prog-name=cc1plus")
            h.update(proper.encode())
            prog = shutil.which(proper.strip()) or proper.strip()
            if os.path.isfile(prog):
                h.update(file_digest(prog).encode())
            h.update(file_digest(shutil.which(driver) or driver).encode())
            self.compilers[driver] = h.hexdigest()
        return self.compilers[driver]

    def _file(self, path: str) -> str:
        if path not in self.files:
            self.files[path] = file_digest(path)
        return self.files[path]

    def of(self, directory: str, args: list[str]) -> str | None:
        """The digest of a file's syntax-only command, or None if its preprocessor fails."""
        deps = [a for a in args if a != "-fsyntax-only"] + ["-M"]
        r = subprocess.run(deps, cwd=directory, capture_output=True, text=True)
        if r.returncode != 0:
            return None
        h = hashlib.sha256()
        h.update(self._compiler(args[0]).encode())
        h.update(self._place(shlex.join(args)).encode())
        for dep in make_rule_paths(r.stdout):
            path = os.path.normpath(os.path.join(directory, dep))
            h.update(b"\0" + self._place(path).encode() + b"\0" + self._file(path).encode())
        return h.hexdigest()


def read_passed(path: str) -> dict[str, str]:
    passed = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                digest, _, name = line.rstrip("\n").partition(" ")
                if name:
                    passed[name] = digest
    return passed


def write_passed(path: str, passed: dict[str, str]) -> None:
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        for name in sorted(passed):
            f.write(f"{passed[name]} {name}\n")
    os.replace(tmp, path)


def take_option(argv: list[str], name: str) -> tuple[bool, str | None]:
    """Removes `name` and its value from argv: (True, the value, or None where `name` is not
    there), or (False, None) where the value is missing."""
    if name not in argv:
        return True, None
    i = argv.index(name)
    if i + 1 >= len(argv):
        return False, None
    got = argv[i + 1]
    del argv[i : i + 2]
    return True, got


def main() -> int:
    argv = sys.argv[1:]
    usage = __doc__.strip().splitlines()[-1]
    ok_b, batched = take_option(argv, "--batched")
    ok_p, passed_path = take_option(argv, "--passed")
    record = "--record" in argv
    if record:
        argv.remove("--record")
    if not (ok_b and ok_p) or not argv or (record and not passed_path):
        print(usage, file=sys.stderr)
        return 2
    batched = os.path.abspath(batched) if batched else None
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
    passed = read_passed(passed_path) if passed_path else {}
    digests = Digests(source_root, build)

    def check(item):
        path, directory, args = item
        name = os.path.relpath(path, source_root)
        digest = digests.of(directory, args) if passed_path else None
        if digest is not None and passed.get(name) == digest:
            return name, digest, 0, None
        r = subprocess.run(args, cwd=directory, capture_output=True, text=True)
        return name, digest, r.returncode, r.stderr

    failed = []
    compiled = 0
    now_passed = {}
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, digest, code, err in pool.map(check, work):
            if err is not None:
                compiled += 1
            if code != 0:
                failed.append(name)
                print(f"== {name} does not compile on its own:")
                print(err.rstrip())
            elif digest is not None:
                now_passed[name] = digest
    if record:
        write_passed(passed_path, now_passed)
    print(f"check-includes: {compiled} files compiled on their own, {len(failed)} failed"
          f" ({len(work) - compiled} more unchanged since they compiled,"
          f" {len(seen) - len(work)} more open a batch of the batched build)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
