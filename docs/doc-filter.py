#!/usr/bin/env python3
"""Doxygen input filter for the public headers, which document with plain //
comments: a comment block documents the declarations right below it (all of
them when several follow without a blank line), a comment after a field or
constant documents that one, and the file's opening comment documents the file."""
import re
import sys

lines = open(sys.argv[1]).read().split("\n")
out = []
i = 0
first = True
while i < len(lines):
    line = lines[i]
    if re.match(r"\s*//", line):
        block = []
        while i < len(lines) and re.match(r"\s*//", lines[i]):
            block.append(re.sub(r"^(\s*)///?", r"\1///", lines[i], count=1))
            i += 1
        if first:
            out.append("/// @file")
            out.extend(block)
            first = False
            continue
        # The declarations that follow without a blank line.
        run = []
        while i < len(lines) and lines[i].strip() and not re.match(r"\s*//", lines[i]):
            run.append(lines[i])
            i += 1
        starts = sum(1 for l in run if re.match(r"[A-Za-z]|#define", l) and not l.startswith("typedef struct"))
        group = starts > 1 and not any(l.startswith("typedef struct") for l in run)
        if group:
            out.append("///@{")
        out.extend(block)
        out.extend(run)
        if group:
            out.append("///@}")
        continue
    if line.startswith("#pragma"):
        first = False
    out.append(re.sub(r"([;,]|^#define \w+ [^ /]+)\s*// (.*)$", r"\1 ///< \2", line))
    i += 1
# Run-grouped comments may also carry trailing field comments.
print("\n".join(re.sub(r"^(\s+[^/\s].*[;,])\s*// (.*)$", r"\1 ///< \2", l) for l in out))
