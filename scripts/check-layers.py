#!/usr/bin/env python3
"""Checks that the folder tree, the include graph and the CMake link graph agree
on the floors of the house:

  - nothing under platform/ (the stand-ins the system calls) includes a header
    from, or links a target defined in, lib/, kernel/, daemons/, peers/ or
    pam/;
  - nothing under lib/ includes a header from, or links a target defined in,
    daemons/;
  - no library lives in a daemon folder: a library target defined under
    daemons/<d>/ is linked by no target outside daemons/<d>/ (the daemon's own
    core and crypto archives, which its program and tests link, are part of
    the program).

usage: check-layers.py <source root> <target graph>

The target graph is the file the build writes at configure time
(tavix_write_target_graph in cmake/Tavix.cmake): one line per target,
"name<TAB>type<TAB>source folder<TAB>linked items". When <build>/
compile_commands.json exists beside it, a source file's includes are resolved
with its own include path; other files (headers, sources not built in this
configuration) resolve an include to the tracked header whose path ends with
it. Prints every offending file or target and exits 1 when there is one.
"""
import json
import os
import re
import subprocess
import sys

ABOVE_PLATFORM = ("lib/", "kernel/", "daemons/", "peers/", "pam/")
ABOVE_LIB = ("daemons/",)
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "OBJECT_LIBRARY",
                 "INTERFACE_LIBRARY"}


def forbidden_for(path):
    """The folders a file or target at path must not reach."""
    if path.startswith("platform/"):
        return ABOVE_PLATFORM
    if path.startswith("lib/"):
        return ABOVE_LIB
    return ()


def tracked_files(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                         capture_output=True).stdout.decode()
    return [f for f in out.split("\0") if f]


def load_include_paths(build):
    """Source file (relative path) -> its include directories, from the
    compilation database."""
    db = os.path.join(build, "compile_commands.json")
    paths = {}
    if not os.path.exists(db):
        return paths
    with open(db, encoding="utf-8") as f:
        for entry in json.load(f):
            args = entry.get("arguments") or entry.get("command", "").split()
            dirs = []
            i = 0
            while i < len(args):
                a = args[i]
                if a in ("-I", "-isystem", "-iquote") and i + 1 < len(args):
                    dirs.append(args[i + 1])
                    i += 1
                elif a.startswith("-I"):
                    dirs.append(a[2:])
                elif a.startswith("-isystem") and len(a) > len("-isystem"):
                    dirs.append(a[len("-isystem"):])
                i += 1
            paths.setdefault(os.path.realpath(entry["file"]), dirs)
    return paths


def check_includes(root, files, include_paths):
    problems = []
    headers = [f for f in files if f.endswith((".h", ".hpp", ".inc"))]
    real_root = os.path.realpath(root)
    for rel in files:
        if not rel.endswith(SOURCE_SUFFIXES):
            continue
        bad = forbidden_for(rel)
        if not bad:
            continue
        full = os.path.join(root, rel)
        try:
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        own_dirs = include_paths.get(os.path.realpath(full))
        for kind, name in INCLUDE_RE.findall(text):
            targets = resolve(root, real_root, rel, kind, name, own_dirs, headers)
            hits = [t for t in targets if t.startswith(bad)]
            if hits and len(hits) == len(targets):
                shown = f"<{name}>" if kind == "<" else f'"{name}"'
                problems.append(f"{rel}: includes {shown} ({', '.join(hits)})")
    return problems


def resolve(root, real_root, rel, kind, name, own_dirs, headers):
    """The tracked files (relative paths) an include may name."""
    here = os.path.dirname(rel)
    if kind == '"':
        local = os.path.normpath(os.path.join(here, name))
        if os.path.exists(os.path.join(root, local)):
            return [local]
    if own_dirs is not None:
        for d in own_dirs:
            cand = os.path.realpath(os.path.join(d, name))
            if os.path.exists(cand):
                if cand.startswith(real_root + os.sep):
                    return [os.path.relpath(cand, real_root)]
                return []  # a system or generated header
        return []
    # No include path known: a quoted name, or a bracketed one with a folder
    # part, may be any tracked header with that path ending.
    if kind == "<" and "/" not in name:
        return []
    suffix = "/" + name.lstrip("./")
    return [h for h in headers if ("/" + h).endswith(suffix)]


def parse_items(field):
    """Target names out of a LINK_LIBRARIES list: generator expressions that
    wrap a name ($<LINK_ONLY:x>, $<LINK_LIBRARY:FEATURE,x>) give the name, the
    directory markers of cross-folder calls (::@...) are dropped."""
    names = []
    for item in field.split(";"):
        item = item.strip()
        if not item or item.startswith("::@"):
            continue
        m = re.fullmatch(r"\$<LINK_ONLY:(.+)>", item)
        if m:
            item = m.group(1)
        m = re.fullmatch(r"\$<LINK_LIBRARY:[^,]+,(.+)>", item)
        if m:
            item = m.group(1)
        item = re.sub(r"::@\(.*?\)$", "", item)
        names.append(item)
    return names


def check_links(graph):
    targets = {}
    with open(graph, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 3:
                continue
            name, kind, folder = parts[:3]
            links = parse_items(parts[3]) if len(parts) > 3 else []
            targets[name] = (kind, folder + "/", links)
    problems = []
    for name, (kind, folder, links) in sorted(targets.items()):
        bad = forbidden_for(folder)
        for dep in links:
            if dep not in targets:
                continue
            dep_folder = targets[dep][1]
            if bad and dep_folder.startswith(bad):
                problems.append(f"target {name} ({folder}) links {dep} ({dep_folder})")
            if dep_folder.startswith("daemons/") and targets[dep][0] in LIBRARY_TYPES:
                home = "/".join(dep_folder.split("/")[:2]) + "/"
                if not folder.startswith(home):
                    problems.append(f"library {dep} lives in a daemon folder ({dep_folder}) "
                                    f"and is linked by {name} ({folder})")
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    root, graph = sys.argv[1], sys.argv[2]
    files = tracked_files(root)
    include_paths = load_include_paths(os.path.dirname(os.path.abspath(graph)))
    # A link set PUBLIC appears in both link properties: each fault once.
    problems = list(dict.fromkeys(check_includes(root, files, include_paths) + check_links(graph)))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layering fault(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
