#!/usr/bin/env python3
"""Refuses includes that go against the declared link order of the build targets.

A folder belongs to the library whose sources lie in it (else to its nearest owned parent). A file
of target T may include headers of T itself and of the targets T links to (through their
PUBLIC/INTERFACE links); any other header of the source tree is refused. Headers that are not
in the source tree (system and third-party ones) are not looked at.

Usage: check_layers.py MAP TARGET STAMP DEPFILE
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "OBJECT_LIBRARY"}


def read_map(path):
    info = {"root": None, "generated": [], "targets": {}}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "root":
                info["root"] = parts[1]
            elif parts[0] == "generated":
                info["generated"].append(parts[1])
            elif parts[0] == "target":
                info["targets"][parts[1]] = {"type": parts[2], "sources": [], "folder": [], "link": [],
                                             "iface": []}
            elif parts[0] in ("sources", "folder", "link", "iface"):
                info["targets"][parts[1]][parts[0]].extend(p for p in parts[2:] if p)
    return info


def dep_name(entry):
    m = re.fullmatch(r"\$<LINK_ONLY:(.+)>", entry)
    return (m.group(1), True) if m else (entry, False)


def visible(info, target):
    """Targets whose headers `target` may include."""
    targets = info["targets"]
    seen = {target}
    pending = []
    for entry in targets[target]["link"]:
        name, _ = dep_name(entry)
        if name in targets:
            pending.append(name)
    while pending:
        name = pending.pop()
        if name in seen:
            continue
        seen.add(name)
        for entry in targets[name]["iface"]:
            dep, link_only = dep_name(entry)
            if dep in targets and not link_only:
                pending.append(dep)
    return seen


def owners(info):
    owned = {}
    # Libraries first: an executable beside a library's sources belongs to that layer.
    order = sorted(info["targets"].items(), key=lambda kv: kv[1]["type"] not in LIBRARY_TYPES)
    for name, t in order:
        for src in t["sources"]:
            owned.setdefault(os.path.dirname(src), name)
        for folder in t["folder"]:
            owned.setdefault(folder, name)
    return owned


def owner_of(path, owned, root):
    d = os.path.dirname(path)
    while d.startswith(root) and len(d) >= len(root):
        if d in owned:
            return owned[d]
        if d == root:
            break
        d = os.path.dirname(d)
    return None


def resolve(including, quote, name, root, generated):
    bases = ([os.path.dirname(including)] if quote == '"' else []) + [root] + generated
    for base in bases:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate
    return None


def main():
    map_path, target, stamp, depfile = sys.argv[1:5]
    info = read_map(map_path)
    root = info["root"]
    generated = info["generated"]
    owned = owners(info)
    allowed = visible(info, target)
    # The target's sources and every header of its folders (a header no source includes yet is
    # still the target's). The folders go into the depfile too, so that a new header is seen.
    folders = sorted(d for d, t in owned.items() if t == target)
    pending = list(info["targets"][target]["sources"])
    for d in folders:
        pending.extend(os.path.join(d, n) for n in os.listdir(d) if n.endswith((".h", ".hpp")))
    scanned = set()
    errors = []
    while pending:
        path = pending.pop()
        if path in scanned:
            continue
        scanned.add(path)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        for m in INCLUDE.finditer(text):
            found = resolve(path, m.group(1), m.group(2), root, generated)
            if found is None or not found.startswith(root + os.sep):
                continue
            if any(found.startswith(g + os.sep) for g in generated):
                continue
            owner = owner_of(found, owned, root)
            if owner == target:
                pending.append(found)
            elif owner not in allowed:
                line = text.count("\n", 0, m.start()) + 1
                why = ("belongs to no build target" if owner is None
                       else "belongs to '%s', which '%s' does not link" % (owner, target))
                errors.append("%s:%d: include of \"%s\" refused: %s" % (
                    os.path.relpath(path, root), line, m.group(2), why))
    if errors:
        sys.stderr.write("\n".join(errors) + "\n")
        sys.stderr.write("layer check of '%s' failed: a folder may include only what its target "
                         "links (target_link_libraries).\n" % target)
        return 1
    with open(depfile, "w", encoding="utf-8") as f:
        f.write(stamp.replace(" ", "\\ ") + ": " +
                " ".join(p.replace(" ", "\\ ") for p in sorted(scanned) + folders) + "\n")
    with open(stamp, "w", encoding="utf-8") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
