#!/usr/bin/env python3
# Each name the configuration library exports with C linkage is declared once,
# in one header: a second declaration (another header, or a .cpp that declares
# the name itself instead of including the header) can drift from the
# definition without the compiler seeing both.
#
# Usage: declared_once.py <libvarnel.so> <source tree> [nm]
# Reads the exported names with `nm -D --defined-only`, scans every C and C++
# source and header of the tree (build trees and hidden folders skipped) and
# lists each exported name declared in a .c/.cpp file, in more than one
# header, or in none. Exit status 1 when anything is listed, 2 on a usage or
# tool error.
#
# The scanner is a small tokenizer, not a compiler: comments, string and
# character literals, attributes and preprocessor lines are removed first; a
# name followed by "(" counts as a function declaration when the text since
# the previous ";", "{" or "}" is a run of declaration specifiers (type names,
# "*", "&", storage classes) and the matching ")" is followed by ";"; a name
# counts as a variable declaration when that text starts with "extern" and
# the name is followed by "[...]" or nothing before ";". Definitions (a body
# or an initializer) are not declarations.
import os
import re
import subprocess
import sys

# The library's own folder: a name declared only outside it belongs to a
# library linked into it.
LIBRARY = 'lib/config-db/'

SOURCE_SUFFIXES = ('.h', '.hh', '.hpp', '.c', '.cc', '.cpp')
HEADER_SUFFIXES = ('.h', '.hh', '.hpp')

# Words that may precede a declared name in a declaration; any other keyword
# there (return, else, case, sizeof, ...) makes the text an expression.
KEYWORDS = {
    'alignas', 'alignof', 'asm', 'break', 'case', 'catch', 'co_await', 'co_return', 'co_yield',
    'continue', 'decltype', 'default', 'delete', 'do', 'else', 'for', 'goto', 'if', 'new',
    'noexcept', 'operator', 'return', 'sizeof', 'static_assert', 'switch', 'throw', 'try',
    'typedef', 'typeid', 'using', 'while', 'friend', 'template', 'typename', 'namespace',
    'static_cast', 'reinterpret_cast', 'const_cast', 'dynamic_cast', 'auto',
}

# Emptied literals ("" and '') are single tokens, as are the operators of
# two characters, so neither reads as part of a declaration.
TOKEN = re.compile(r'""' + r"|''|" + r'[A-Za-z_]\w*|::|->|&&|\|\||[=!<>]=|<<|>>|\+\+|--|\d[\w.]*|\S')


def strip_source(text):
    """Removes comments, literals, preprocessor lines and attributes; keeps
    statement boundaries (a removed preprocessor line becomes ';')."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == '#':
            # A preprocessor line with its continuations.
            start = i
            while i < n:
                j = text.find('\n', i)
                if j < 0:
                    i = n
                    break
                if j > i and text[j - 1] == '\\':
                    i = j + 1
                    continue
                i = j
                break
            out.append(' ; ' + '\n' * text.count('\n', start, i))
            continue
        if c == '\n':
            at_line_start = True
            out.append(c)
            i += 1
            continue
        if c in ' \t\r\f\v':
            out.append(c)
            i += 1
            continue
        at_line_start = False
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
            continue
        if text.startswith('/*', i):
            j = text.find('*/', i + 2)
            end = n if j < 0 else j + 2
            out.append(' ' + '\n' * text.count('\n', i, end))
            i = end
            continue
        m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:i + 20])
        if m:
            end = text.find(')' + m.group(1) + '"', i)
            stop = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + '\n' * text.count('\n', i, stop))
            i = stop
            continue
        if c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            i = j + 1
            out.append('""' if c == '"' else "''")
            continue
        out.append(c)
        i += 1
    text = ''.join(out)
    # __attribute__((...)) and [[...]] say nothing about the declaration's shape.
    text = re.sub(r'\[\[.*?\]\]', ' ', text, flags=re.S)
    while True:
        m = re.search(r'\b__attribute__\s*\(', text)
        if not m:
            break
        depth, j = 0, m.end() - 1
        while j < len(text):
            if text[j] == '(':
                depth += 1
            elif text[j] == ')':
                depth -= 1
                if depth == 0:
                    break
            j += 1
        text = text[:m.start()] + ' ' + text[j + 1:]
    return text


SPECIFIER = re.compile(r'^([A-Za-z_]\w*|::|\*|&|<|>|,|""|\d+)$')


def is_specifier_run(tokens):
    """True when tokens (the text between a statement boundary and a name)
    can be the specifiers of a declaration."""
    if not tokens:
        return False
    depth = 0
    has_type = False
    for t in tokens:
        if not SPECIFIER.match(t):
            return False
        if t in KEYWORDS:
            return False
        if t == '<':
            depth += 1
        elif t == '>':
            depth -= 1
        elif t == ',' and depth <= 0:
            return False
        elif re.match(r'[A-Za-z_]', t) and t not in ('extern', 'static', 'inline', 'const',
                                                      'volatile', 'constexpr'):
            has_type = True
    return has_type and depth == 0 and tokens[-1] not in ('<', '::', ',')


MACRO_DEF = re.compile(r'^[ \t]*#[ \t]*define[ \t]+(\w+)\(([\w\s,]*)\)((?:[^\n]*\\\n)*[^\n]*)', re.M)


def split_args(text):
    args, depth, cur = [], 0, ''
    for c in text:
        if c == ',' and depth == 0:
            args.append(cur.strip())
            cur = ''
            continue
        depth += c in '([{'
        depth -= c in ')]}'
        cur += c
    args.append(cur.strip())
    return args


def expand(macros, name, args, depth=0):
    params, body = macros[name]
    if len(params) != len(args) or depth > 8:
        return ''
    for p, a in zip(params, args):
        body = re.sub(r'\b' + p + r'\b', lambda m, a=a: a, body)
    body = re.sub(r'\s*##\s*', '', body)
    # Macros of the same file called from this one.
    out, i = '', 0
    for m in re.finditer(r'\b(\w+)\s*\(', body):
        if m.group(1) not in macros or m.start() < i:
            continue
        j, level = m.end(), 1
        while j < len(body) and level:
            level += {'(': 1, ')': -1}.get(body[j], 0)
            j += 1
        out += body[i:m.start()] + ' ; ' + expand(macros, m.group(1), split_args(body[m.end():j - 1]),
                                                  depth + 1) + ' ; '
        i = j
    return out + body[i:]


def macro_expansions(raw):
    """(line, text) for each line of a file that calls a function-like macro
    the same file defines (declarations of a family made by one #define and
    one call per member): the call expanded, nested calls too."""
    macros = {}
    for m in MACRO_DEF.finditer(raw):
        params = [p.strip() for p in m.group(2).split(',') if p.strip()]
        macros[m.group(1)] = (params, m.group(3).replace('\\\n', ' '))
    if not macros:
        return []
    found = []
    pattern = re.compile(r'^[ \t]*(' + '|'.join(map(re.escape, macros)) + r')\((.*)\)[ \t;]*$', re.M)
    for inv in pattern.finditer(raw):
        line = raw.count('\n', 0, inv.start()) + 1
        found.append((line, expand(macros, inv.group(1), split_args(inv.group(2)))))
    return found


def scan(text, names):
    """(name, line, kind) of the declarations in text (already stripped)."""
    toks = []
    for m in TOKEN.finditer(text):
        toks.append((m.group(0), m.start()))
    found = []
    boundary = -1
    for k, (t, pos) in enumerate(toks):
        if t in (';', '{', '}'):
            boundary = k
            continue
        if t not in names:
            continue
        prefix = [x for x, _ in toks[boundary + 1:k]]
        # extern "C" and linkage blocks: drop the "C" literal.
        prefix = [x for x in prefix if x != '""']
        if not is_specifier_run(prefix):
            continue
        nxt = toks[k + 1][0] if k + 1 < len(toks) else ''
        line = text.count('\n', 0, pos) + 1
        if nxt == '(':
            depth, j = 0, k + 1
            while j < len(toks):
                if toks[j][0] == '(':
                    depth += 1
                elif toks[j][0] == ')':
                    depth -= 1
                    if depth == 0:
                        break
                elif toks[j][0] in (';', '{', '}') and depth > 0:
                    break
                j += 1
            j += 1
            # Trailing qualifiers of a prototype.
            while j < len(toks) and toks[j][0] in ('noexcept', 'const', '__THROW', 'throw'):
                j += 1
                if j < len(toks) and toks[j][0] == '(':
                    while j < len(toks) and toks[j][0] != ')':
                        j += 1
                    j += 1
            if j < len(toks) and toks[j][0] == ';':
                found.append((t, line, 'function'))
        elif prefix[0] == 'extern':
            j = k + 1
            while j < len(toks) and toks[j][0] == '[':
                while j < len(toks) and toks[j][0] != ']':
                    j += 1
                j += 1
            if j < len(toks) and toks[j][0] == ';':
                found.append((t, line, 'variable'))
    return found


def declarations(path, names):
    """(name, line, kind) for each declaration of an exported name in path."""
    try:
        with open(path, encoding='utf-8', errors='replace') as f:
            raw = f.read()
    except OSError:
        return []
    pasted = []
    if '#' in raw and 'define' in raw:
        for line, text in macro_expansions(raw):
            pasted += [(n, line, k) for n, _, k in scan(strip_source(text), names)]
    if not names.intersection(re.findall(r'[A-Za-z_]\w*', raw)):
        return pasted
    return scan(strip_source(raw), names) + pasted


def exported_names(lib, nm):
    try:
        out = subprocess.run([nm, '-D', '--defined-only', lib], check=True, capture_output=True,
                             text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        print('declared_once: %s -D %s: %s' % (nm, lib, e), file=sys.stderr)
        sys.exit(2)
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3 or parts[1] not in 'TtDdBbRrWVuiG':
            continue
        name = parts[2].split('@')[0]
        # C++ names carry their signature in the symbol; only C names here.
        # The linker's bounds of a section (__start_<section>, __stop_...,
        # as coverage-instrumented builds export them) are no names of ours.
        if name.startswith(('__start_', '__stop_')):
            continue
        if not name.startswith('_Z') and re.match(r'^[A-Za-z_]\w*$', name):
            names.add(name)
    return names


def source_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames
                             if not d.startswith('.') and not d.startswith('build'))
        for f in sorted(filenames):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, f)


def main(argv):
    if len(argv) < 3:
        print('usage: declared_once.py <libvarnel.so> <source tree> [nm]', file=sys.stderr)
        return 2
    lib, root = argv[1], argv[2]
    nm = argv[3] if len(argv) > 3 else 'nm'
    names = exported_names(lib, nm)
    if not names:
        print('declared_once: no exported C names in %s' % lib, file=sys.stderr)
        return 2
    where = {}
    for path in source_files(root):
        rel = os.path.relpath(path, root)
        for name, line, kind in declarations(path, names):
            where.setdefault(name, []).append((rel, line, kind))
    bad = []
    carried = 0
    for name in sorted(names):
        decls = where.get(name, [])
        # A name of a static library linked into this one (strlcpy of the
        # compatibility library): its own headers answer for it.
        if decls and not any(p.startswith(LIBRARY) for p, _, _ in decls):
            carried += 1
            continue
        headers = sorted({p for p, _, _ in decls if p.endswith(HEADER_SUFFIXES)})
        in_sources = [(p, l) for p, l, _ in decls if not p.endswith(HEADER_SUFFIXES)]
        if len(decls) != 1 or in_sources or not headers:
            bad.append((name, decls))
    for name, decls in bad:
        if not decls:
            print('%s: declared in no header' % name)
        for p, l, _ in decls:
            print('%s: declared at %s:%d' % (name, p, l))
    print('declared_once: %d exported C names (%d of linked-in libraries), %d declared other '
          'than once in one header' % (len(names), carried, len(bad)))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
