#!/usr/bin/env python3
"""Lists function bodies longer than a limit (default 80 lines) in C++ files.

usage: long_functions.py [--limit N] [path ...]
(paths default to the source folders: app/, vexa/, engine/, support/, platform/)
A body is counted from the line of its opening brace to its closing brace; the scan knows
comments, strings and character literals, and takes a brace that opens at the start of a
line after a ')' (or a const/override/noexcept tail) as a function body. Lambdas and class
bodies inside a function count toward it.
"""
import os
import re
import sys


def strip(text):
    """The text with comments, strings and character literals blanked (newlines kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(re.sub(r"[^\n]", " ", text[i:j + 1]))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


DEFAULT_FOLDERS = ["app", "vexa", "engine", "support", "platform"]

HEAD = re.compile(r"\)\s*(const|override|noexcept|final|\s|->\s*[\w:<>,\s*&]+)*$")


def long_functions(path, limit):
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    found, depth, start, name = [], 0, None, None
    for pos, c in enumerate(text):
        if c == "{":
            if start is None and HEAD.search(text[max(0, pos - 300):pos]):
                before = text[max(0, pos - 300):pos]
                m = re.search(r"([~\w:]+)\s*\([^()]*(\([^()]*\)[^()]*)*\)[^)]*$", before)
                if m and m.group(1) not in ("if", "for", "while", "switch", "catch"):
                    start, name, depth = pos, m.group(1), 0
            if start is not None:
                depth += 1
        elif c == "}" and start is not None:
            depth -= 1
            if depth == 0:
                lines = text.count("\n", start, pos) + 1
                if lines > limit:
                    found.append((lines, text.count("\n", 0, start) + 1, name))
                start = None
    return found


def main(argv):
    limit, paths = 80, []
    args = iter(argv)
    for a in args:
        if a == "--limit":
            limit = int(next(args))
        else:
            paths.append(a)
    files = []
    for p in paths or DEFAULT_FOLDERS:
        if os.path.isdir(p):
            for root, _, names in os.walk(p):
                files += [os.path.join(root, f) for f in names if f.endswith((".cpp", ".h"))]
        else:
            files.append(p)
    any_found = False
    for f in sorted(files):
        for lines, line, name in long_functions(f, limit):
            print("%s:%d: %s, %d lines" % (f, line, name, lines))
            any_found = True
    return 1 if any_found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
