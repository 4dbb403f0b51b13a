#!/usr/bin/env python3
"""Checks that the README reads as CommonMark does it: no code block runs
on past where its author closed it, swallowing prose or a heading, and
every block is closed.

    readmeCheck.py README CMARK

Exits 77 (skipped) where cmark is missing, 1 naming each block that runs
on, 0 when all are sound."""
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

NS = "{http://commonmark.org/xml/1.0}"


def main():
    readme, cmark = sys.argv[1], sys.argv[2]
    if not cmark or cmark.endswith("-NOTFOUND"):
        print("cmark was not found: the README's Markdown was not checked")
        return 77
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    tree = ElementTree.fromstring(subprocess.run([cmark, "--to", "xml", "--sourcepos", readme],
                                                 capture_output=True, check=True).stdout)
    faults = []
    blocks = list(tree.iter(NS + "code_block"))
    for block in blocks:
        start, end = (int(part.split(":")[0]) for part in block.get("sourcepos").split("-"))
        text = block.text or ""
        if "`" * 3 in text or "~" * 3 in text:
            faults.append("%d-%d: a fence inside a code block (text after a closing fence?)" % (start, end))
        if any(line.startswith("## ") or line.startswith("### ") for line in text.split("\n")):
            faults.append("%d-%d: a code block that holds a heading" % (start, end))
        fenced = lines[start - 1].lstrip().startswith(("```", "~~~"))
        if fenced and not re.fullmatch(r"\s*(`{3,}|~{3,})\s*", lines[end - 1]):
            faults.append("%d-%d: a code block that is never closed" % (start, end))
    for fault in faults:
        print("%s:%s" % (readme, fault))
    print("%d code blocks checked, %d run on" % (len(blocks), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
