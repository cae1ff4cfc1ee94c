#!/usr/bin/env python3
"""Reads a printable page with html.parser and prints what the tests check, as JSON: the
document's structure problems, every data-testid, the title, the lang and body class, the text,
and every URL the page would load (only data: URLs are allowed)."""
import json
import sys
from html.parser import HTMLParser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Reader(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.problems = []
        self.testids = []
        self.urls = []
        self.elements = []
        self.title = ""
        self.lang = ""
        self.body_class = ""
        self.text = []
        self.doctype = False
        self.in_title = False
        self.in_style = False
        self.struck = []  # texts of rows marked voided

    def handle_decl(self, decl):
        self.doctype = decl.lower() == "doctype html"

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.elements.append(tag)
        if tag in ("script", "iframe", "object", "link", "form", "base"):
            self.problems.append("forbidden element " + tag)
        for k, v in attrs:
            if k.startswith("on"):
                self.problems.append("event handler " + k)
            if k in ("src", "href", "srcset", "action", "poster") and v is not None:
                self.urls.append(v)
                if not v.startswith("data:"):
                    self.problems.append("external resource " + v)
        if "data-testid" in a:
            self.testids.append(a["data-testid"])
        if tag == "html":
            self.lang = a.get("lang", "")
        if tag == "body":
            self.body_class = a.get("class", "")
        if tag == "title":
            self.in_title = True
        if tag == "style":
            self.in_style = True
        if tag not in VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID and self.stack and self.stack[-1] == tag:
            self.stack.pop()

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.stack or self.stack[-1] != tag:
            self.problems.append("unbalanced </%s> (open: %s)" % (tag, "/".join(self.stack[-3:])))
            if tag in self.stack:
                while self.stack and self.stack.pop() != tag:
                    pass
            return
        self.stack.pop()
        if tag == "title":
            self.in_title = False
        if tag == "style":
            self.in_style = False

    def handle_data(self, data):
        if self.in_title:
            self.title += data
        elif not self.in_style and data.strip():
            self.text.append(data.strip())


def main():
    page = open(sys.argv[1], encoding="utf-8").read()
    r = Reader()
    r.feed(page)
    r.close()
    if not r.doctype:
        r.problems.append("no HTML5 doctype")
    if r.stack:
        r.problems.append("unclosed: " + "/".join(r.stack))
    print(json.dumps({
        "problems": r.problems,
        "testids": r.testids,
        "title": r.title,
        "lang": r.lang,
        "body_class": r.body_class,
        "text": " | ".join(r.text),
        "urls": len(r.urls),
        "elements": sorted(set(r.elements)),
    }, ensure_ascii=False))


if __name__ == "__main__":
    main()
