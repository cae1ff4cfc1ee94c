#!/usr/bin/env python3
"""Writes the C++ source that embeds the e-mail catalogs and templates: embed.py OUT ROOT FILE..."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "migrations"))
from embed import embed_tree  # noqa: E402  (the same table form as the other embedded files)

if __name__ == "__main__":
    sys.exit(embed_tree(sys.argv, "src/domain/notify/embed.py", "domain/notify/embedded.h",
                        "velmora::notify::embedded", ("i18n", "templates")))
