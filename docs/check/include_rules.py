#!/usr/bin/env python3
"""Checks the include directions docs/architecture.md states: reads the layer table, the table of
crossings allowed beyond it and the table of libraries kept to one place from its "Layers"
section, then every #include of the production code under cmd/ and src/ against them. Test code
(a "_test.cpp", a "testing.h" or "_testing.h" and their sources) is not checked. Prints each
offending include and exits 1 when there is one.

usage: include_rules.py [--root DIR]"""
import argparse
import os
import re
import sys

import production_code

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def tables(text):
    """The tables of the "## Layers" section, each a list of rows of cells."""
    body = text.split('\n## Layers\n', 1)[1].split('\n## ', 1)[0]
    out, cur = [], None
    for line in body.splitlines():
        line = line.strip()
        if line.startswith('|'):
            cells = [c.strip() for c in line.strip('|').split('|')]
            if cur is None:
                cur = []
                out.append(cur)
            if not all(re.fullmatch(r'-+', c) for c in cells if c):
                cur.append(cells)
        else:
            cur = None
    return out


def ticks(cell):
    return re.findall(r'`([^`]+)`', cell)


def load_rules(doc):
    found = tables(doc)
    layers = next(t for t in found if t[0][:3] == ['layer', 'folders', 'may include'])[1:]
    crossings = next(t for t in found if t[0][:2] == ['from', 'may also include'])[1:]
    confined = next(t for t in found if t[0][:2] == ['library', 'only in'])[1:]
    folders = {row[0]: ticks(row[1]) for row in layers}
    allowed = {}
    for row in layers:
        targets = list(folders[row[0]])
        for t in ticks(row[2]):
            if t in folders:
                targets += folders[t]
            elif t.endswith('/'):
                targets.append(t)
            else:
                raise SystemExit('architecture.md: layer %s may include unknown %s' % (row[0], t))
        allowed[row[0]] = targets
    extra = [(ticks(r[0]), ticks(r[1])) for r in crossings]
    libs = [(ticks(r[0]), ticks(r[1])) for r in confined]
    return folders, allowed, extra, libs


def layer_of(rel, folders):
    best = None
    for name, prefixes in folders.items():
        for p in prefixes:
            if rel.startswith(p) and (best is None or len(p) > len(best[1])):
                best = (name, p)
    return best[0] if best else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
    root = os.path.abspath(ap.parse_args().root)
    with open(os.path.join(root, 'docs/architecture.md'), encoding='utf-8') as fh:
        folders, allowed, extra, libs = load_rules(fh.read())

    failures, checked = [], 0
    for rel in production_code.files(root):
        layer = layer_of(rel, folders)
        if layer is None:
            failures.append('%s: its folder is in no layer of docs/architecture.md' % rel)
            continue
        with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as fh:
            text = fh.read()
        checked += 1
        for kind, inc in INCLUDE.findall(text):
            if kind == '<':
                for names_, places in libs:
                    if any(inc == n or inc.startswith(n + '/') or inc.startswith(n + '.') for n in names_) \
                            and not any(rel.startswith(p) for p in places):
                        failures.append('%s: includes <%s>, kept to %s' % (rel, inc, ', '.join(places)))
                continue
            target = 'src/' + inc
            if not os.path.exists(os.path.join(root, target)):
                continue  # generated or a sibling file
            if any(target.startswith(p) for p in allowed[layer]):
                continue
            if any(any(rel.startswith(f) for f in froms) and target in tos for froms, tos in extra):
                continue
            failures.append('%s (%s): includes "%s" (%s)' % (rel, layer, inc, layer_of(target, folders)))
    for f in failures:
        print(f)
    if failures:
        return 1
    print('include rules: %d files of production code follow docs/architecture.md' % checked)
    return 0


if __name__ == '__main__':
    sys.exit(main())
