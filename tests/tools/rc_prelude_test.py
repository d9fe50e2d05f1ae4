#!/usr/bin/env python3
"""The resource compiler's built-in definitions (kPrelude of src/platform/tools/qkrc_script.cpp)
against the platform's headers: every name that a header of the layer defines must have the same
value in the prelude, so that a resource script and the code that reads its resources agree. The
names the layer does not define (language ids, IDC_STATIC, ...) are the resource scripts' own."""
import glob
import os
import re
import sys

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.normpath(os.path.join(here, "..", ".."))
script = open(os.path.join(source, "src", "platform", "tools", "qkrc_script.cpp"), encoding="utf-8").read()
start = script.index('kPrelude = R"(') + len('kPrelude = R"(')
prelude = script[start:script.index(')";', start)]
defines = re.findall(r"^#define (\w+) (.+)$", prelude, re.M)

headers = {}
for path in sorted(glob.glob(os.path.join(source, "src", "platform", "**", "*.h"), recursive=True)):
    if os.sep + "tools" + os.sep in path:
        continue
    text = open(path, encoding="utf-8").read()
    for m in re.finditer(r"^\s*#\s*define\s+(\w+)\s+(.+?)\s*(//.*)?$", text, re.M):
        headers.setdefault(m.group(1), (m.group(2), os.path.relpath(path, source)))


def value(expr, depth=0):
    """The value of a define's expression (names of other defines resolved), or None."""
    e = re.sub(r"\(\s*(DWORD|UINT|WORD|LONG|int|BYTE)\s*\)", "", expr.strip())
    e = re.sub(r"\b(0x[0-9A-Fa-f]+|\d+)[uUlL]+\b", r"\1", e)

    def name(m):
        n = m.group(0)
        if n in headers and depth < 8:
            v = value(headers[n][0], depth + 1)
            return "(%s)" % v if v is not None else n
        return n

    e = re.sub(r"\b[A-Za-z_]\w*\b", name, e)
    if not re.fullmatch(r"[0-9xXa-fA-F\s()|&~<>+\-*]+", e):
        return None
    try:
        return eval(e) & 0xFFFFFFFF
    except Exception:
        return None


bad = []
checked = 0
for n, v in defines:
    if n not in headers:
        continue
    ours, theirs = value(v), value(headers[n][0])
    if ours is None or theirs is None:
        bad.append("%s: cannot compare %r with %r (%s)" % (n, v, headers[n][0], headers[n][1]))
    elif ours != theirs:
        bad.append("%s: the prelude says %s, %s says %s" % (n, v, headers[n][1], headers[n][0]))
    else:
        checked += 1
for b in bad:
    print(b)
if not defines or checked < len(defines) // 2:
    print("only %d of %d prelude names found in the platform's headers" % (checked, len(defines)))
    sys.exit(1)
sys.exit(1 if bad else 0)
