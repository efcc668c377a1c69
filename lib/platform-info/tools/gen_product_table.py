#!/usr/bin/env python3
"""Generates src/product_table.cpp: the product model table (236 rows, 229
filled), the OEM variants, the product-line codes and the OS product lines.

Model ids run 0..235; the ids in ABSENT have no row. Model 5 has two rows
(series 1 and 2) and model 86 two rows of series 1; rows 0..5 carry model ids
0..5 so the fallback rows 1 and 5 are found by index. Names, descriptions and
counts follow the family each model belongs to (the families are the sets the
model-family predicates test). Run from the library folder:
    tools/gen_product_table.py > src/product_table.cpp
"""

ABSENT = {11, 12, 13, 219, 227, 228, 231, 232, 234}


def rng(*parts):
    out = set()
    for p in parts:
        if isinstance(p, tuple):
            out.update(range(p[0], p[1] + 1))
        else:
            out.add(p)
    return out


QSERIES = rng((16, 18), (22, 32), (52, 62), (64, 70), (72, 74), 79, 92, (102, 106), 110, 118,
              124, 127, 139, (180, 191), 198, 200, 201, (205, 214), (221, 226))
YARNA = rng(21, 33, 34, 47, 48, 50, 51, 84, 86, 88, 89, 96, 97, (120, 123), 128, (131, 133),
            (136, 138), (140, 155), (157, 161), (165, 168), 170, (172, 175), 177, 178,
            (192, 197), 203, 204, (215, 218), 229, 230)
ZELO = rng((36, 46), (75, 78), 87, 91, 100, 101, 107, 109, (111, 117), 119, 125, 126)
ZELO_NG = rng((140, 148), 159)
GILVA = rng((80, 84), (93, 95), 108, 134, 135, (162, 164), 176)
GILVA_NG = rng(84, 96, 136, 157, 158, 160, 165, 166, 168, (172, 175), 177, 178, 203, 204)
HULMO = rng((131, 133), (153, 155), (192, 197), 203, 204)
QORA = rng(21, 33, 48, 88, 89, (120, 123), 128, 137, 138, 152, 161, 170, (215, 218))
W38 = rng(149, 150, 151, 229, 230)
QTAM = rng(34, 47, 50, 51, 86, 97, 167)
DOVKA = rng(85, 90, 156, 171, 179, 199, 220, 233)
CALDER = rng(1, 84, 179)
VC_CAPABLE = rng((40, 44), (75, 78), 84, 87, 91, 96, 100, 101, 107, 109, (112, 117), 119, 125,
                 126, 136, (142, 148), (157, 160), 165, 166, 168, 175, 178, 203, 204)

# Product-line codes (index 0..24 of the product-line table).
PLINES = ["none", "rolm", "pelka", "melb", "quin", "tesh", "veska", "qser", "sim", "yarn",
          "zelo", "yarl", "hulm", "tulk", "brel", "qora", "gilv", "dovk", "sce", "lorv",
          "gilvs", "w38", "qvre", "hulmo3", "zev"]
assert len(PLINES) == 25 and all(1 <= len(p) <= 7 for p in PLINES)

# family name, product-line code, counts (slot, fpcs, pic, sfm, pfe, re, chassis, spmb, sib,
# pem), boot device
FAMILIES = [
    ("dovka", 14, (1, 1, 4, 0, 1, 1, 1, 0, 0, 1), "/dev/da0s1"),
    ("calder", 8, (8, 8, 4, 0, 2, 2, 1, 0, 0, 2), "/dev/ad3"),
    ("gilva", 20, (1, 1, 4, 0, 1, 1, 1, 0, 0, 2), "/dev/da0s1"),
    ("zelo", 10, (1, 1, 4, 0, 1, 1, 1, 0, 0, 2), "/dev/da0s1"),
    ("hulmo", 12, (3, 3, 2, 0, 1, 1, 1, 0, 0, 2), "/dev/da0s1"),
    ("qora", 15, (16, 16, 4, 0, 4, 2, 1, 2, 6, 4), "/dev/ad3"),
    ("w38", 21, (8, 8, 2, 0, 2, 2, 1, 1, 0, 2), "/dev/ad3"),
    ("qtam", 22, (4, 4, 2, 0, 2, 2, 1, 0, 0, 2), "/dev/ad3"),
    ("yarna", 11, (12, 12, 4, 0, 2, 2, 1, 1, 0, 4), "/dev/ad3"),
    ("qtr", 7, (12, 12, 4, 0, 2, 2, 1, 1, 0, 4), "/dev/ad3"),
    ("rolm", 1, (8, 8, 4, 4, 1, 2, 1, 0, 0, 2), "/dev/afd0"),
]


def family(m):
    if m in DOVKA and m not in CALDER:
        return FAMILIES[0]
    if m in CALDER:
        return FAMILIES[1]
    if m in GILVA or m in GILVA_NG:
        return FAMILIES[2]
    if m in ZELO or m in ZELO_NG:
        return FAMILIES[3]
    if m in HULMO:
        return FAMILIES[4]
    if m in QORA:
        return FAMILIES[5]
    if m in W38:
        return FAMILIES[6]
    if m in QTAM:
        return FAMILIES[7]
    if m in YARNA:
        return FAMILIES[8]
    if m in QSERIES:
        return FAMILIES[9]
    return FAMILIES[10]


# Rows with their own identity.
SPECIAL = {
    0: dict(name="generic", desc="no model identified", pline=0, flags=0x1,
            counts=(0,) * 10, floppy=None, ident=None),
    7: dict(name="pelka820", alias="pelka820", desc="wellart", pline=2),
    10: dict(name="melbry-scc", desc="melbry switch-card chassis", pline=3,
             counts=(64, 16, 4, 0, 2, 2, 5, 2, 8, 4)),
    20: dict(name="veska", desc="veska services router", pline=6),
    35: dict(name="zorna", desc="zorna4", pline=10),
    49: dict(name="quintor-scc", desc="quintor switch-card chassis", pline=4,
             counts=(128, 16, 4, 0, 2, 2, 9, 2, 8, 4)),
    63: dict(name="sce", desc="system-domain control engine", pline=18),
    169: dict(name="zev", desc="attribute-driven platform", pline=24, flags=0xC,
              counts=(8, 8, 4, 0, 2, 2, 1, 0, 0, 2)),
    200: dict(name="pvi-virtual", desc="virtual platform", pline=7,
              counts=(1, 1, 10, 0, 1, 1, 1, 0, 0, 0)),
}


def make_row(m, series=1, variant=0):
    fam, pline, counts, floppy = family(m)
    name = f"{fam}{m * 10 + 100}"
    desc = f"{fam} model {m}"
    ident = f"PI_{fam.upper()}_{m}"
    alias = name
    flags = 0
    sp = SPECIAL.get(m, {})
    name = sp.get("name", name)
    alias = sp.get("alias", name if "name" in sp else alias)
    desc = sp.get("desc", desc)
    pline = sp.get("pline", pline)
    flags = sp.get("flags", flags)
    counts = sp.get("counts", counts)
    floppy = sp.get("floppy", floppy) if "floppy" in sp else floppy
    ident = sp.get("ident", ident) if "ident" in sp else ident
    if m == 5:
        name = "rolm8100" if series == 1 else "rolm8200"
        alias = name
        desc = "rolm series %d" % series
    if m == 86 and variant:
        name, alias, desc = "qtam960-b", "qtam960-b", "qtam model 86 rev b"
    return dict(model=m, base=m, series=series, pline=pline, flags=flags, ident=ident,
                name=name, alias=alias, desc=desc, counts=counts, floppy=floppy)


rows = []
for m in range(236):
    if m in ABSENT:
        continue
    if m == 5:
        rows.append(make_row(5, 1))
        rows.append(make_row(5, 2))
    elif m == 86:
        rows.append(make_row(86, 1))
        rows.append(make_row(86, 1, variant=1))
    else:
        rows.append(make_row(m))
assert len(rows) == 229, len(rows)
assert [r["model"] for r in rows[:6]] == [0, 1, 2, 3, 4, 5]
names = [r["name"] for r in rows]
descs = [r["desc"] for r in rows]
assert len(set(names)) == len(names) and len(set(descs)) == len(descs)
assert not set(names) & set(descs)


def cstr(s):
    return "nullptr" if s is None else '"%s"' % s


OEM_MODELS = [21, 33, 34, 47, 48, 50, 51, 80, 81, 83, 84, 88, 89, 93, 94, 95, 96, 97, 120, 121,
              122, 123, 128, 136, 137, 138, 152, 157, 158]
assert len(OEM_MODELS) * 3 == 87

out = []
w = out.append
w("// Generated by tools/gen_product_table.py; edit the generator, not this file.")
w("// The product model table (236 rows: 229 filled, 7 zero), the OEM variants,")
w("// the product-line codes and the OS product lines.")
w('#include "product_table.h"')
w("")
w("// clang-format off")
w("product_info_t product_info_table[PRODUCT_TABLE_ROWS] = {")
for r in rows:
    c = r["counts"]
    w("    {%d, %d, %d, 0, %d, 0x%x, %s, %s, %s, %s, %d, %d, %d, %du, %du, %d, %du, %du, %d, %du, %s},"
      % (r["model"], r["base"], r["series"], r["pline"], r["flags"], cstr(r["ident"]),
         cstr(r["name"]), cstr(r["alias"]), cstr(r["desc"]), c[0], c[1], c[2], c[3], c[4],
         c[5], c[6], c[7], c[8], c[9], cstr(r["floppy"])))
w("};")
w("")
w("namespace tavix::pinfo {")
w("")
w("const product_oem_t product_oem_table[PRODUCT_OEM_ROWS] = {")
for i in range(87):
    m = OEM_MODELS[i // 3]
    oem = i % 3
    cust = 16 if (i // 3) % 2 == 0 else 17
    w('    {%d, %d, %d, "ovx%d-%c%d"},' % (m, cust, oem, m, "ab"[cust - 16], oem))
w("};")
w("")
w("const char *const product_line_table[PRODUCT_LINE_ROWS] = {")
w("    " + ", ".join('"%s"' % p for p in PLINES) + ",")
w("};")
w("")
w("// OS product lines of codes 7..23; empty entries fall to the defaults.")
os_pl = {7: "tavix-ovra", 11: "tavix-ovra", 12: "tavix-ovra", 13: "tavix-ovra",
         22: "tavix-ovra", 23: "tavix-ovra", 10: "tavix-zelo", 15: "tavix-fenno"}
w("const char *const product_os_pline_table[PRODUCT_OS_PLINE_ROWS] = {")
w("    " + ", ".join(cstr(os_pl.get(c)) for c in range(7, 24)) + ",")
w("};")
w("")
w("} // namespace tavix::pinfo")
w("// clang-format on")
print("\n".join(out))
