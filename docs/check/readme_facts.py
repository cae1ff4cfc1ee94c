#!/usr/bin/env python3
"""Compares the facts README.md states with the tree they come from: the number of migrations and
tables, the configuration keys of src/config/config.h, the number of operations and the list of
operations no handler implements yet. Prints every difference, with the README row to add or
remove, and exits 1 when there is one.

usage: readme_facts.py [--root DIR]"""
import argparse
import glob
import os
import re
import sqlite3
import sys

sys.dont_write_bytecode = True


def section(text, heading):
    """The lines under a markdown heading, up to the next heading of the same or a higher level."""
    level = len(heading) - len(heading.lstrip('#'))
    lines, inside = [], False
    for line in text.splitlines():
        m = re.match(r'(#+) ', line)
        if inside and m and len(m.group(1)) <= level:
            break
        if inside:
            lines.append(line)
        if line.strip() == heading:
            inside = True
    if not inside:
        return None
    return lines


def migrations(root):
    sets = {}
    for dialect in ('sqlite', 'postgres'):
        sets[dialect] = sorted(os.path.basename(f) for f in glob.glob(os.path.join(root, 'src/migrations', dialect, '*.sql')))
    return sets


def table_count(root, files):
    db = sqlite3.connect(':memory:')
    for name in files:
        with open(os.path.join(root, 'src/migrations/sqlite', name), encoding='utf-8') as fh:
            text = fh.read()
        up = text.split('-- migrate:up', 1)[-1].split('-- migrate:down', 1)[0]
        db.executescript(up)
    return db.execute("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'").fetchone()[0]


def config_keys(root):
    with open(os.path.join(root, 'src/config/config.h'), encoding='utf-8') as fh:
        return set(re.findall(r'\b(VELMORA_[A-Z0-9_]*[A-Z0-9]|DATABASE_URL)\b', fh.read()))


OVERRIDE = re.compile(r'\bvoid\s+(\w+)\s*\([^;{]*?\)\s*(?:const\s*)?override\b', re.S)


def overrides(path):
    with open(path, encoding='utf-8') as fh:
        return set(OVERRIDE.findall(fh.read()))


def not_built(root):
    """Operations of the API description that answer not_implemented from the generated base: no
    override in any handler set (the `*handlers.h` headers) or in the server's own operations."""
    sys.path.insert(0, os.path.join(root, 'api', 'gen'))
    import model  # noqa: E402
    api = model.load(os.path.join(root, 'api'))
    http = os.path.join(root, 'src/http')
    built = set()
    for path in sorted(glob.glob(os.path.join(http, '*', '*handlers.h'))) + [
            os.path.join(http, 'httpserver/httpserver.cpp')]:
        built |= overrides(path)
    return api.operations, [op for name, op in api.operations.items() if name not in built]


def counted(readme, pattern, form, actual):
    """Failures for each mention of a count that is not the actual one, or for none at all."""
    stated = re.findall(pattern, readme)
    if not stated:
        return ['README: no "%s" (the tree has %d)' % (form % 'N', actual)]
    return ['README: "%s", the tree has %d' % (form % s, actual) for s in stated if int(s) != actual]


def op_row(op):
    return '| `%s` | `%s %s` |' % (op.name, op.method, op.path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
    root = os.path.abspath(ap.parse_args().root)
    with open(os.path.join(root, 'README.md'), encoding='utf-8') as fh:
        readme = fh.read()
    failures = []

    sets = migrations(root)
    if sets['sqlite'] != sets['postgres']:
        failures.append('the migration sets differ: sqlite %s, postgres %s' % (
            sorted(set(sets['sqlite']) - set(sets['postgres'])), sorted(set(sets['postgres']) - set(sets['sqlite']))))
    n = len(sets['sqlite'])
    tables = table_count(root, sets['sqlite'])
    failures += counted(readme, r'(\d+) numbered migrations', '%s numbered migrations', n)
    failures += counted(readme, r'\((\d+) tables\)', '(%s tables)', tables)

    rows = section(readme, '## Configuration')
    if rows is None:
        failures.append('README: no "## Configuration" section')
    else:
        documented = set(re.findall(r'^\| `([A-Z0-9_]+)` \|', '\n'.join(rows), re.M))
        keys = config_keys(root)
        for k in sorted(keys - documented):
            failures.append('README configuration table: add a row for `%s` (read by src/config)' % k)
        for k in sorted(documented - keys):
            failures.append('README configuration table: remove the row for `%s` (src/config/config.h does not know it)' % k)

    operations, missing_ops = not_built(root)
    stated = re.findall(r'All (\d+) operations are routed', readme)
    if [int(s) for s in stated] != [len(operations)]:
        failures.append('README: "All %s operations are routed", the API describes %d' % (
            '/'.join(stated) or 'N', len(operations)))
    rows = section(readme, '### Operations not built yet')
    if rows is None:
        failures.append('README: no "### Operations not built yet" section')
    else:
        listed = {m.group(1): line.strip() for line in rows if (m := re.match(r'\| `(\w+)` \|', line.strip()))}
        want = {op.name: op_row(op) for op in missing_ops}
        for name, row in want.items():
            if name not in listed:
                failures.append('README not-built list: add the row  %s' % row)
            elif listed[name] != row:
                failures.append('README not-built list: replace  %s  by  %s' % (listed[name], row))
        for name, row in listed.items():
            if name not in want:
                why = 'it is built now' if name in operations else 'the API has no such operation'
                failures.append('README not-built list: remove the row  %s  (%s)' % (row, why))

    for f in failures:
        print(f)
    if failures:
        return 1
    print('README facts: %d migrations, %d tables, %d configuration keys, %d operations, %d not built' % (
        n, tables, len(config_keys(root)), len(operations), len(missing_ops)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
