#!/usr/bin/env python3
# Each function of a locally bound shared library (tavix_bind_locally) that a
# program of the build tree defines again is on the library's list of
# interposable functions: otherwise the library's own calls keep reaching its
# own definition, and a test that counts or answers those calls with its own
# version would pass or fail by accident.
#
# Usage: check_interposed.py <library> <interposable list> <build tree> [nm] [readelf]
# Reads the library's exported functions with C linkage (nm -D
# --defined-only), then every ELF program and shared library of the build
# tree that names the library as needed, and lists each exported function
# such a file defines that the list leaves out. Exit status 1 when anything
# is listed, 2 on a usage or tool error.
import os
import re
import subprocess
import sys


def run(argv, check=True):
    """The tool's output; check=False: also when it fails on some of its files."""
    try:
        return subprocess.run(argv, check=check, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        print('check_interposed: %s: %s' % (' '.join(argv), e), file=sys.stderr)
        sys.exit(2)


def function_names(nm_lines):
    names = set()
    for line in nm_lines:
        parts = line.split()
        if len(parts) >= 3 and parts[1] in 'TWi':
            name = parts[2].split('@')[0]
            if not name.startswith('_Z'):
                names.add(name)
    return names


def functions(nm, path):
    return function_names(run([nm, '-D', '--defined-only', path]).splitlines())


# A tool run once over many files prints each file's part under a header
# naming the file ("File: <path>" for readelf, "<path>:" for nm). One run
# for a batch of files, not one for each: a tool's start-up (LLVM's takes a
# tenth of a second) otherwise outweighs its work over the whole tree.
BATCH = 200


def per_file(argv, paths, header, strict=True):
    """Each path's output lines from runs of argv over batches of paths.
    strict=False: a run that fails on some file still gives the others' parts
    (a file the tool cannot read gives none)."""
    out = {}
    for i in range(0, len(paths), BATCH):
        batch = paths[i:i + BATCH]
        names = set(batch)
        current = batch[0] if len(batch) == 1 else None
        for line in run(argv + batch, check=strict).splitlines():
            named = header(line)
            if named in names:
                current = named
                continue
            if current is not None:
                out.setdefault(current, []).append(line)
    return out


def readelf_header(line):
    return line[len('File: '):].strip() if line.startswith('File: ') else None


def nm_header(line):
    return line[:-1] if line.endswith(':') else None


def is_elf(path):
    try:
        with open(path, 'rb') as f:
            return f.read(4) == b'\x7fELF'
    except OSError:
        return False


def main(argv):
    if len(argv) < 4:
        print('usage: check_interposed.py <library> <list> <build tree> [nm] [readelf]',
              file=sys.stderr)
        return 2
    lib, listfile, tree = argv[1], argv[2], argv[3]
    nm = argv[4] if len(argv) > 4 else 'nm'
    readelf = argv[5] if len(argv) > 5 else 'readelf'
    exported = functions(nm, lib)
    if not exported:
        print('check_interposed: no exported functions in %s' % lib, file=sys.stderr)
        return 2
    with open(listfile) as f:
        listed = set(re.findall(r'^\s*([A-Za-z_]\w*)\s*;', f.read(), re.M))
    soname = os.path.basename(lib)
    real = os.path.realpath(lib)
    elves = []
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames[:] = sorted(d for d in dirnames if d != 'CMakeFiles' and not d.startswith('.'))
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if name.endswith(('.o', '.a')) or os.path.islink(path) or not is_elf(path):
                continue
            if os.path.realpath(path) == real:
                continue
            elves.append(path)
    # A file readelf cannot read (one being written beside this check) is
    # taken as not needing the library, as one run per file took it.
    dynamic = per_file([readelf, '-dW'], elves, readelf_header, strict=False)
    needing = [p for p in elves if any('[%s]' % soname in l for l in dynamic.get(p, []))]
    defined = per_file([nm, '-D', '--defined-only'], needing, nm_header)
    bad = []
    for path in needing:
        for fn in sorted((function_names(defined.get(path, [])) & exported) - listed):
            bad.append((fn, os.path.relpath(path, tree)))
    checked = len(needing)
    for fn, where in bad:
        print('%s: defined again by %s, not on the interposable list' % (fn, where))
    print('check_interposed: %d files need %s, %d functions of it defined again and not listed'
          % (checked, soname, len(bad)))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
