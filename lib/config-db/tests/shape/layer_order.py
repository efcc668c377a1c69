#!/usr/bin/env python3
# The configuration library is built in layers, each on the ones below it:
# schema, value types, utilities, object store, access layer, groups, merge
# views, id pool, vnode share. A source or header of one layer includes only
# headers of its own layer and of the layers below it; the one way up is
# internal/upcalls.h, which declares every call a lower layer makes into a
# higher one. This check reads the #include lines of every source and header
# of the library (tests, fuzz targets and benchmarks excepted: they may link
# the whole library) and lists each include of a higher layer's header.
#
# Usage: layer_order.py <lib/config-db folder>
# Exit status 1 when an include climbs, 2 when a file of the library or a
# header it includes has no layer in the table below (add it there).
import os
import re
import sys

# Bottom to top.
LAYERS = ['schema', 'types', 'util', 'store', 'access', 'groups', 'mview', 'idpool',
          'vnode-share', 'library']

# Headers outside the layer folders, by the layer they belong to.
SHARED_HEADERS = {
    'include/ddl_schema.h': 'schema',
    'internal/node_helpers.h': 'schema',
    'include/ddl_types.h': 'types',
    'include/ddl_util.h': 'util',
    'include/ddl_store.h': 'store',
    'include/ddl_views.h': 'store',
    'include/oidmap.h': 'store',
    'internal/checked_reads.h': 'store',
    'internal/list_walk.h': 'store',
    'internal/model_traits.h': 'store',
    'include/ddl_access.h': 'access',
    'include/ddl_groups.h': 'groups',
    'include/ddl_mview.h': 'mview',
    'include/uidpool.h': 'idpool',
    'include/vnode_share.h': 'vnode-share',
}
# The way up: included by any layer, its own includes not checked.
GATEWAY = 'internal/upcalls.h'
# Folders of a layer that are not part of the shipped library.
EXEMPT_DIRS = {'tests', 'fuzz', 'bench'}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel):
    if rel in SHARED_HEADERS:
        return SHARED_HEADERS[rel]
    top = rel.split('/')[0]
    if top in LAYERS:
        return top
    if '/' not in rel:
        return 'library'  # oidmap.cpp and the like: the library itself
    return None


def main(argv):
    if len(argv) != 2:
        print('usage: layer_order.py <lib/config-db folder>', file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in EXEMPT_DIRS and not d.startswith('.'))
        for f in sorted(filenames):
            if f.endswith(('.h', '.cpp')):
                files.append(os.path.relpath(os.path.join(dirpath, f), root))
    # A quoted include names a header of this library when one file of the
    # library has that name (the layers' include paths are flat).
    by_name = {}
    for rel in files:
        if rel.endswith('.h'):
            by_name.setdefault(os.path.basename(rel), []).append(rel)
    bad, unknown = [], []
    for rel in files:
        if rel == GATEWAY:
            continue
        own = layer_of(rel)
        if own is None:
            unknown.append(rel)
            continue
        with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
            text = f.read()
        for m in INCLUDE.finditer(text):
            name = m.group(1)
            targets = by_name.get(os.path.basename(name), [])
            if not targets:
                continue  # a header of another library
            # Several headers of that name: the one in the includer's folder.
            same = [t for t in targets if os.path.dirname(t) == os.path.dirname(rel)]
            target = (same or targets)[0]
            if target == GATEWAY:
                continue
            theirs = layer_of(target)
            if theirs is None:
                unknown.append(target)
                continue
            if LAYERS.index(theirs) > LAYERS.index(own):
                line = text.count('\n', 0, m.start()) + 1
                bad.append('%s:%d (%s) includes %s (%s)' % (rel, line, own, target, theirs))
    for b in bad:
        print(b)
    for u in sorted(set(unknown)):
        print('%s: no layer (add it to SHARED_HEADERS)' % u)
    print('layer_order: %d files, %d includes climb a layer, %d without a layer'
          % (len(files), len(bad), len(set(unknown))))
    if unknown:
        return 2
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
