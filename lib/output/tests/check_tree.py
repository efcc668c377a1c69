#!/usr/bin/env python3
"""Compares the tree of an XML document with the tree of a JSON document.

Usage: check_tree.py XML JSON ROOT. Exits 0 when the JSON member ROOT holds
the same tree as the XML root element (same-named sibling elements match a
JSON array), else prints the first difference and exits 1.
"""
import json
import sys
import xml.etree.ElementTree as ET


def same(elem, value, path):
    children = list(elem)
    if isinstance(value, dict):
        groups = {}
        for c in children:
            groups.setdefault(c.tag, []).append(c)
        if set(groups) != set(value):
            return f"{path}: members {sorted(value)} vs elements {sorted(groups)}"
        for tag, elems in groups.items():
            v = value[tag]
            if isinstance(v, list):
                if len(v) != len(elems):
                    return f"{path}/{tag}: {len(v)} array items vs {len(elems)} elements"
                for i, (e, item) in enumerate(zip(elems, v)):
                    err = same(e, item, f"{path}/{tag}[{i}]")
                    if err:
                        return err
            else:
                if len(elems) != 1:
                    return f"{path}/{tag}: {len(elems)} elements for one member"
                err = same(elems[0], v, f"{path}/{tag}")
                if err:
                    return err
        return None
    if children:
        return f"{path}: element has children, JSON has {value!r}"
    text = elem.text or ""
    want = json.dumps(value) if isinstance(value, bool) else str(value)
    if text != want:
        return f"{path}: {text!r} vs {want!r}"
    return None


def main():
    xml_root = ET.parse(sys.argv[1]).getroot()
    with open(sys.argv[2], encoding="utf-8") as f:
        doc = json.load(f)
    root = sys.argv[3]
    if xml_root.tag != root or list(doc) != [root]:
        print(f"root: {xml_root.tag} vs {list(doc)}")
        return 1
    err = same(xml_root, doc[root], "/" + root)
    if err:
        print(err)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
