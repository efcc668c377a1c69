#!/usr/bin/env python3
"""Reads back the outputs of the read-back test and compares what they hold.

Usage: readback_check.py DIR. For every DIR/N.STYLE.out (STYLE json, xml or
html) the file DIR/N.STYLE.want lists, one per line, the hex of a path, a
blank and the hex of a value. The output is parsed with Python's json or
xml.etree.ElementTree (HTML wrapped in one root element) and flattened into
(path, value) pairs in document order:
  json: members by path ("/top/c/v"); array items under the array's path;
        numbers as written, true as "true", null as "null";
  xml:  leaf elements by path with their text, attributes as ".../@name";
  html: every "data" division as (data-xpath, text).
Prints each case that differs (first difference) and exits 1 when any does.
"""
import json
import os
import sys
import xml.etree.ElementTree as ET


def json_pairs(text):
    doc = json.loads(text, parse_int=str, parse_float=str,
                     object_pairs_hook=lambda pairs: ("obj", pairs))
    out = []

    def leaf(path, v):
        if v is True:
            v = "true"
        elif v is False:
            v = "false"
        elif v is None:
            v = "null"
        out.append((path, v))

    def walk(obj, path):
        for k, v in obj[1]:
            p = path + "/" + k
            if isinstance(v, tuple):
                walk(v, p)
            elif isinstance(v, list):
                for item in v:
                    if isinstance(item, tuple):
                        walk(item, p)
                    else:
                        leaf(p, item)
            else:
                leaf(p, v)

    walk(doc, "")
    return out


def xml_pairs(text):
    root = ET.fromstring(text)
    out = []

    def walk(e, path):
        p = path + "/" + e.tag
        for k, v in e.attrib.items():
            out.append((p + "/@" + k, v))
        children = list(e)
        if children:
            for c in children:
                walk(c, p)
        else:
            out.append((p, e.text or ""))

    walk(root, "")
    return out


def html_pairs(text):
    root = ET.fromstring("<root>" + text + "</root>")
    return [(d.get("data-xpath", ""), d.text or "") for d in root.iter("div")
            if d.get("class", "").split(" ")[0] == "data"]


def short(pair):
    text = repr(pair)
    return text if len(text) < 300 else text[:300] + "..."


def main():
    d = sys.argv[1]
    parsers = {"json": json_pairs, "xml": xml_pairs, "html": html_pairs}
    bad = 0
    for name in sorted(os.listdir(d)):
        if not name.endswith(".out"):
            continue
        style = name.split(".")[1]
        base = os.path.join(d, name[:-4])
        with open(base + ".out", encoding="utf-8") as f:
            text = f.read()
        want = []
        with open(base + ".want", encoding="ascii") as f:
            for line in f:
                p, _, v = line.rstrip("\n").partition(" ")
                want.append((bytes.fromhex(p).decode(), bytes.fromhex(v).decode()))
        try:
            got = parsers[style](text)
        except Exception as e:  # a parser refusing the output is a failure
            print(f"{name}: does not parse: {e}")
            bad += 1
            continue
        if got != want:
            bad += 1
            for i, (g, w) in enumerate(zip(got + [None] * len(want), want + [None] * len(got))):
                if g != w:
                    print(f"{name}: item {i}: got {short(g)} want {short(w)}")
                    break
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
