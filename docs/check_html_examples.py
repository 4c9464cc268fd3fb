#!/usr/bin/env python3
"""The generated API reference shows the examples as they are written.

Doxygen gives no warning when it reads a code span or an example differently
from its source (a span that starts with a backtick and ends with a quote is
a quotation to it), so the generated HTML is looked at: every code span of
the main page must be a <code> element of index.html with the same text, and
every line of every @code block of the public headers must be a line of a
code fragment of that header's page, with the same text.

  check_html_examples.py MAINPAGE_MD HTML_DIR HEADER...
"""
import html
import os
import re
import sys


def text_of(fragment):
    return html.unescape(re.sub(r"<[^>]*>", "", fragment))


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    mainpage, html_dir, headers = argv[0], argv[1], argv[2:]
    problems = []

    with open(os.path.join(html_dir, "index.html"), encoding="utf-8") as f:
        index = f.read()
    codes = {text_of(c) for c in re.findall(r"<code>(.*?)</code>", index, re.S)}
    with open(mainpage, encoding="utf-8") as f:
        source = f.read()
    # Table cells and paragraphs alike; a span does not cross a blank line.
    for span in re.findall(r"`([^`\n]+)`", source):
        if span not in codes:
            problems.append(f"{os.path.basename(mainpage)}: the code span `{span}` is not a <code> of index.html")

    for header in headers:
        page = os.path.basename(header).replace("_", "__").replace(".h", "_8h.html")
        with open(os.path.join(html_dir, page), encoding="utf-8") as f:
            lines = {text_of(l).rstrip() for l in re.findall(r'<div class="line">(.*?)</div>', f.read(), re.S)}
        with open(header, encoding="utf-8") as f:
            comment_lines = f.read().splitlines()
        inside = False
        for number, raw in enumerate(comment_lines, 1):
            line = re.sub(r"^\s*\* ?", "", raw)
            if line.strip() == "@code":
                inside = True
            elif line.strip() == "@endcode":
                inside = False
            elif inside and line.strip() and line.rstrip() not in lines:
                problems.append(f"{os.path.basename(header)}:{number}: example line not in {page}: {line.strip()}")

    for p in problems:
        print("check_html_examples: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
