#!/usr/bin/env python3
"""Writes the C++ source that embeds the e-mail catalogs and templates: embed.py OUT ROOT FILE..."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "migrations"))
from embed import write_path_table  # noqa: E402  (the same table form as the other embedded files)


def main() -> int:
    out_path, root, files = sys.argv[1], sys.argv[2], sorted(sys.argv[3:])
    entries = []
    for path in files:
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        if rel.split("/")[0] not in ("i18n", "templates"):
            print(f"embed.py: {path}: outside i18n/ and templates/", file=sys.stderr)
            return 1
        with open(path, "rb") as f:
            entries.append((rel, f.read()))
    write_path_table(out_path, "src/domain/notify/embed.py", "domain/notify/embedded.h", "velmora::notify::embedded",
                     entries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
