#!/usr/bin/env python3
"""Prints every include of src/ that runs from a lower layer up to a higher one.

The layers are the numbered list under "Layers, bottom first" in README.md,
each item naming folders (`core/`) or files without their extension
(`dispatch/command_table`: its .hpp and .cpp) of src/; a file belongs to the
longest entry that names it. An include may go down or sideways, never up.
Exits 1 on any include that goes up, on a file of src/ that no layer names, or
on an entry that names nothing.

  scripts/check-layers.py [source folder]   (default: this script's checkout)
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
src = os.path.join(root, "src")


def read_layers():
    lines = open(os.path.join(root, "README.md"), encoding="utf-8").read().split("\n")
    start = next((i for i, line in enumerate(lines) if "Layers, bottom first" in line), None)
    if start is None:
        sys.exit("check-layers: README.md has no \"Layers, bottom first\" list")
    layers, item = [], None
    for line in lines[start + 1:]:
        if re.match(r"\d+\.\s", line):
            item = []
            layers.append(item)
        elif item is None:
            continue  # the text before the list
        elif not (line.startswith(" ") and line.strip()):
            break  # a blank line or other text ends it
        item.extend(tok for tok in re.findall(r"`([^`]+)`", line) if re.fullmatch(r"[\w./]+", tok))
    if not layers:
        sys.exit("check-layers: the README's layer list is empty")
    entries = {}
    for n, names in enumerate(layers, 1):
        for name in names:
            if name in entries:
                sys.exit(f"check-layers: `{name}` is in layers {entries[name]} and {n}")
            entries[name] = n
    return entries


entries = read_layers()


def layer_of(rel):
    """The layer of a path of src/ and the entry that places it, or (None, None)."""
    best, best_len = None, -1
    stem = os.path.splitext(rel)[0]
    for name, n in entries.items():
        if name.endswith("/"):
            hit = rel.startswith(name)
        else:
            hit = rel == name or stem == name
        if hit and len(name) > best_len:
            best, best_len = (n, name), len(name)
    return best if best else (None, None)


problems = []
for name in entries:
    here = os.path.join(src, name)
    if not (os.path.isdir(here) if name.endswith("/") else
            os.path.exists(here) or any(os.path.exists(here + ext) for ext in (".hpp", ".cpp", ".h"))):
        problems.append(f"`{name}`: a layer entry that names nothing in src/")

# Every form the compiler reads: "x.hpp" (the including file's folder first,
# then src/ on the include path) and <x.hpp> (src/ on the include path), a
# target reached through ".." included.
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"]+)"|<([^>]+)>)', re.M)


def included(including_dir, quoted, target):
    """The path of src/ that an include reaches, or None (a library's header)."""
    bases = [including_dir, src] if quoted else [src]
    for base in bases:
        full = os.path.normpath(os.path.join(base, target))
        rel = os.path.relpath(full, src)
        if not rel.startswith(".." + os.sep) and rel != ".." and os.path.isfile(full):
            return rel
    return None


for dirpath, dirnames, filenames in os.walk(src):
    dirnames.sort()
    for f in sorted(filenames):
        if not f.endswith((".cpp", ".hpp", ".h", ".cc")):
            continue
        path = os.path.join(dirpath, f)
        rel = os.path.relpath(path, src)
        layer, entry = layer_of(rel)
        if layer is None:
            problems.append(f"src/{rel}: in no layer of the README's list")
            continue
        text = open(path, encoding="utf-8", errors="replace").read()
        for m in INCLUDE.finditer(text):
            written = m.group(1) or m.group(2)
            target = included(dirpath, m.group(1) is not None, written)
            if target is None:
                continue  # a test's or a library's header
            up, up_entry = layer_of(target)
            if up is not None and up > layer:
                line = text.count("\n", 0, m.start()) + 1
                reached = "" if written == target else f" (src/{target})"
                problems.append(f"src/{rel}:{line}: includes {m.group(0).split('include', 1)[1].strip()}{reached}, "
                                f"layer {up} (`{up_entry}`) "
                                f"above its own layer {layer} (`{entry}`)")
for p in problems:
    print(p)
if problems:
    print(f"check-layers: {len(problems)} include(s) against the README's layers", file=sys.stderr)
    sys.exit(1)
