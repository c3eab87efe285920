#!/usr/bin/env python3
"""Reads an XML file with Python's xml.etree.ElementTree and prints its
elements, one line each, in document order:

    xml_dump.py FILE
    xml_dump.py --check FILE...

With --check it only parses each file and prints one line for each that
ElementTree refuses: "<file>: <error>"; nothing when all of them parse.

    <depth> <name> <text> [<attribute name>=<attribute value>]...

Every name, text and value is printed as the hex of its UTF-8 bytes ("-"
for an empty one), so that blanks and line breaks survive. The text of an
element is the one the client's tree holds after writing it: for a leaf its
whole text; for an element with children the text that the writer puts on
its own line after the last child (the tail of that child without the
writer's line break and indentation).
"""
import sys
import xml.etree.ElementTree as ET


def hx(text):
    return text.encode("utf-8").hex() if text else "-"


def own_text(elem, depth):
    children = list(elem)
    if not children:
        return elem.text or ""
    tail = children[-1].tail or ""
    head = "\n" + "  " * (depth + 1)
    foot = "\n" + "  " * depth
    if tail.startswith(head) and tail.endswith(foot) and len(tail) >= len(head) + len(foot):
        return tail[len(head):len(tail) - len(foot)]
    return ""


def dump(elem, depth, out):
    parts = [str(depth), hx(elem.tag), hx(own_text(elem, depth))]
    parts += [hx(k) + "=" + hx(v) for k, v in elem.attrib.items()]
    out.append(" ".join(parts))
    for child in elem:
        dump(child, depth + 1, out)


def check(files):
    for name in files:
        try:
            ET.parse(name)
        except ET.ParseError as e:
            sys.stdout.write("%s: %s\n" % (name, e))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--check":
        check(sys.argv[2:])
        return
    root = ET.parse(sys.argv[1]).getroot()
    out = []
    dump(root, 0, out)
    sys.stdout.write("\n".join(out) + "\n")


main()
