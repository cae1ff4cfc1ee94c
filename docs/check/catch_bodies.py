#!/usr/bin/env python3
"""Refuses an empty catch body in the production code under cmd/ and src/: a catch either handles
the error or says in a comment why it lets it go. Test code (a "_test.cpp", a "testing.h" or
"_testing.h" and their sources) is not checked, nor text inside string literals (scripts the code
embeds).
Prints each empty catch and exits 1 when there is one.

usage: catch_bodies.py [--root DIR]"""
import argparse
import os
import re
import sys

import production_code

# One C++ token at a time: a comment stays as a mark (it gives the body its reason), a literal goes.
TOKENS = re.compile(r'''//[^\n]*|/\*.*?\*/|R"([^(\s]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*\'''',
                    re.S)
EMPTY_CATCH = re.compile(r'\bcatch\s*\((?:[^()]|\([^()]*\))*\)\s*\{\s*\}')


def blank(match):
    text = match.group(0)
    keep = '\n' * text.count('\n')  # line numbers stay true
    return ('/**/' if text.startswith('/') else '""') + keep


def empty_catches(text):
    code = TOKENS.sub(blank, text)
    return [code.count('\n', 0, m.start()) + 1 for m in EMPTY_CATCH.finditer(code)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
    root = os.path.abspath(ap.parse_args().root)
    failures, checked = [], 0
    for rel in production_code.files(root):
        with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as fh:
            text = fh.read()
        checked += 1
        failures += ['%s:%d: empty catch body: handle the error or say why it is let go' % (rel, line)
                     for line in empty_catches(text)]
    for f in failures:
        print(f)
    if failures:
        return 1
    print('catch bodies: no empty catch in %d files of production code' % checked)
    return 0


if __name__ == '__main__':
    sys.exit(main())
