#!/usr/bin/env python3
"""Checks that no include runs from a lower floor to a higher one.

Each tree's folders are stacked in floors, lowest first: a file may include headers of its own
folder and of the floors below it, never of one above. A folder listed here that does not exist
yet simply has no files; a folder that is not listed is reported, so each new folder gets its
place in the order. Tests are checked like the code beside them.

Usage: scripts/check-layers.py [repository root]
Prints one line per include against the order and ends with status 1 when there is any.
"""
import pathlib
import re
import sys

# The engine, lowest first: drelm/bridge (the one place that includes RocksDB) and the folders
# of drelm/src. Files directly in drelm/src stand above every floor; the public headers of
# drelm/include include only each other and may be included from anywhere.
ENGINE_FLOORS = [
    "bridge",
    "data",
    "expr",
    "syntax",
    "catalog",
    "storage",
    "parse",
    "fts",
    "runtime",
    "query",
    "fixed_rule",
    "db",
]

# The application's folders of src, lowest first. The areas (from http on) use only areas
# below them: the server stores through the vault, the chat runs the tools and saves into the
# vault, the graph is built from the vault with the chat's providers, the digest reads the
# graph and runs the curator's tools. lib (start-up and the dispatcher over every area's
# commands) and the entry point in src stand on top.
APP_FLOORS = [
    "common",
    "json",
    "records",
    "config",
    "shell",
    "state",
    "http",
    "platform",
    "frontend",
    "context",
    "updater",
    "docs",
    "db",
    "vault",
    "server",
    "tools",
    "chat",
    "kg",
    "digest",
    "claude",
    "export",
    "settings",
    "lib",
]

# Includes allowed against the order, each with its reason: (file, folder it may include).
EXCEPTIONS = set()

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)
SOURCES = {".cpp", ".hpp", ".h", ".cc", ".inc"}


def sources(folder):
    if not folder.is_dir():
        return []
    return sorted(p for p in folder.rglob("*") if p.suffix in SOURCES and p.is_file())


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace"))


def check_floors(root, floors, files, faults):
    """Checks `files`, each given with the rank of the floor it stands on: an include whose
    first folder is one of `floors` must not name a higher one."""
    rank = {folder: level for level, folder in enumerate(floors)}
    for path, own in files:
        shown = path.relative_to(root).as_posix()
        for target in includes(path):
            folder = target.split("/")[0]
            if "/" not in target or folder not in rank:
                continue  # a public, system or neighbouring header
            if rank[folder] > own and (shown, folder) not in EXCEPTIONS:
                faults.append(f'{shown}: includes "{target}" from the higher floor {folder}')


def placed(root, base, floors, faults):
    """The sources under `base` with the rank of the floor each stands on."""
    rank = {folder: level for level, folder in enumerate(floors)}
    files = []
    for path in sources(base):
        parts = path.relative_to(base).parts
        if len(parts) == 1:
            files.append((path, len(floors)))  # beside the folders: above them all
        elif parts[0] in rank:
            files.append((path, rank[parts[0]]))
        else:
            faults.append(f"{path.relative_to(root).as_posix()}: the folder {parts[0]} has no "
                          "floor in scripts/check-layers.py")
    return files


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []

    engine = placed(root, root / "drelm" / "src", ENGINE_FLOORS, faults)
    engine += [(path, 0) for path in sources(root / "drelm" / "bridge")]
    check_floors(root, ENGINE_FLOORS, engine, faults)
    for path in sources(root / "drelm" / "include"):
        for target in includes(path):
            if not target.startswith("drelm/"):
                faults.append(f'{path.relative_to(root).as_posix()}: a public header includes '
                              f'"{target}"')

    app = placed(root, root / "src", APP_FLOORS, faults)
    check_floors(root, APP_FLOORS, app, faults)

    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) against the floor order of scripts/check-layers.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
