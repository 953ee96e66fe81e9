"""Reads a help page (HTML on standard input) with Python's own HTML parser
and prints what a reader of the page meets, as one JSON object: the title,
the style sheet link, the classes of the content's div, the second-level
headings, the links, the table rows and every nesting fault."""

import html.parser
import json
import sys

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open = []
        self.faults = []
        self.out = {"title": "", "stylesheet": None, "div_class": None, "h2": [], "links": [],
                    "rows": 0, "text": ""}
        self._heading = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "link" and a.get("rel") == "stylesheet":
            self.out["stylesheet"] = {"href": a.get("href"), "type": a.get("type")}
        if tag == "div" and self.out["div_class"] is None:
            self.out["div_class"] = a.get("class")
        if tag == "a":
            self.out["links"].append(a.get("href"))
        if tag == "tr":
            self.out["rows"] += 1
        if tag == "h2":
            self._heading = ""
        if tag not in VOID:
            self.open.append(tag)

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.open or self.open[-1] != tag:
            self.faults.append("unexpected </%s> with %s open" % (tag, self.open))
            return
        self.open.pop()
        if tag == "h2":
            self.out["h2"].append(self._heading)
            self._heading = None

    def handle_data(self, data):
        if self.open and self.open[-1] == "title":
            self.out["title"] += data
        if self._heading is not None:
            self._heading += data
        if "body" in self.open:
            self.out["text"] += data


def main():
    page = Page()
    page.feed(sys.stdin.read())
    page.close()
    if page.open:
        page.faults.append("left open: %s" % page.open)
    page.out["faults"] = page.faults
    json.dump(page.out, sys.stdout)


if __name__ == "__main__":
    main()
