#!/usr/bin/env python3
"""Refuses file-local names that two sources of one unity-built target both define.

A unity build compiles several .cpp files as one translation unit. Two files that both define
the same type or variable in an anonymous namespace already fail to compile, but two file-local
functions of one name with different parameters become overloads of each other (a call may bind
to the other file's function without a word), and a macro of one file is still defined in the
files after it. So within one target, every file-local function (static, or in an anonymous
namespace) and every macro that its file does not #undef must have a name of its own.

Usage: unity_names.py STAMP TARGET SOURCE...
Writes STAMP when the names are clear; otherwise prints each clash and exits 1.
"""
import functools
import os
import re
import sys

KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "catch",
            "operator", "static_assert", "noexcept", "requires", "defined", "alignas",
            "PrintTo"}  # PrintTo: GoogleTest's printer, found by its argument's type


# What strip() looks at; the text between two of these passes through whole.
SPECIAL = re.compile(r"""//|/\*|R"|["']""")


def strip(text):
    """Removes comments, string and character literals, keeping line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        m = SPECIAL.search(text, i)
        if not m:
            out.append(text[i:])
            break
        out.append(text[i:m.start()])
        i = m.start()
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == 'R':
            m = re.match(r'R"([^(\s]*)\(', text[i:i + 20]) if i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_') else None
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        else:
            if c == "'" and re.search(r"(?<![\w.])\d[\w.]*$", text[max(0, i - 64):i]):  # digit separator: 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
    return "".join(out)


@functools.lru_cache(maxsize=None)
def stripped(path):
    """A file's text through strip(), read once however many times a check asks for it."""
    return strip(open(path, encoding="utf-8", errors="replace").read())


IDENT = r"[A-Za-z_]\w*"


def declared_name(head, at_brace):
    """The name a namespace-scope declaration ending at '{' or ';' introduces, and its kind."""
    head = re.sub(r"\s+", " ", head).strip()
    head = re.sub(r"^template ?<.*?> ?(?=[A-Za-z_])", "", head)
    if not head or re.match(r"(using namespace|static_assert|friend|return|typedef|extern|template)\b", head):
        if not head.startswith("typedef"):
            return None
    if head.startswith("using "):
        return None  # an alias may be declared again for the same type; another type fails to compile
    m = re.search(r"\b(?:struct|class|union|enum(?: class| struct)?) (" + IDENT + r")(?: final)?(?: ?:[^{;]*)?$", head)
    if m:
        return (m.group(1), "type") if at_brace else None  # a forward declaration defines nothing
    if at_brace and re.match(r"(?:(?:const|constexpr|static|typedef) )*(?:struct|class|union|enum)\b", head):
        return None  # an unnamed type
    if "=" in head.split("(")[0] or (at_brace and not head.endswith(")") and "(" not in head):
        # Declarators apart: "const int a = f(1, 2), b[3] = {1, 2}": a and b.
        flat = head
        for pattern in (r"\([^()]*\)", r"\{[^{}]*\}", r"<[^<>]*>"):
            while re.search(pattern, flat):
                flat = re.sub(pattern, "", flat)
        found = []
        for i, part in enumerate(flat.split(",")):
            part = re.sub(r"\[[^\]]*\]", "", part.split("=")[0]).strip()
            m = re.search(r"(::)?(" + IDENT + r")$", part) if i == 0 else re.match(r"[*&\s]*(::)?(" + IDENT + r")", part)
            if m and not m.group(1):  # X::y: a member's definition
                found.append((m.group(2), "variable"))
        return found
    f = re.search(r"(" + IDENT + r") ?\(([^()]|\([^()]*\))*\) ?(const\b|noexcept\b|->[^{;=]*| )*$", head)
    if f:
        if not head[:f.start()].strip():
            return None  # no type before the name: a macro's use, such as TEST(Suite, Case) { ... }
        return (f.group(1), "function") if at_brace else None  # a prototype defines nothing
    if not at_brace:
        m = re.search(r"(::)?(" + IDENT + r") ?(\[[^\]]*\])?$", head)
        if m and " " in head and not m.group(1):
            return m.group(2), "variable"
    return None


@functools.lru_cache(maxsize=None)
def file_local_names(path, header):
    """File-local names of a source (static or in an anonymous namespace), or the names at
    namespace scope of a header of the tests, with their line numbers."""
    text = stripped(path)
    names = {}  # name -> (kind, line)
    undefined = set(re.findall(r"^\s*#\s*undef\s+(\w+)", text, re.M))
    guarded = set(re.findall(r"^\s*#\s*ifndef\s+(\w+)", text, re.M)) if header else set()
    for m in re.finditer(r"^\s*#\s*define\s+(\w+)", text, re.M):
        name = m.group(1)
        if name not in undefined and name not in guarded:
            names.setdefault(name, ("macro", text.count("\n", 0, m.start()) + 1))
    # Preprocessor lines out of the way (keeping line numbers), then walk the braces.
    code = re.sub(r"^[ \t]*#.*?(?<!\\)$", lambda d: "\n" * d.group(0).count("\n"), text, flags=re.M | re.S)
    code = re.sub(r"\[\[[^\]]*\]\]", "", code)  # attributes
    stack = []  # 'anon', 'ns' or 'block' for each open brace
    start = 0  # where the current declaration began
    for m in re.finditer(r"[{};]", code):
        ch = m.group(0)
        if ch == "}":
            if stack:
                stack.pop()
            start = m.end()
            continue
        head = code[start:m.start()]
        kind = "block"
        if all(s != "block" for s in stack):
            if ch == "{" and re.search(r"\bnamespace\s*$", head):
                kind = "anon"
            elif ch == "{" and (re.search(r"\bnamespace\s+[\w:]+(\s+[A-Z][A-Z0-9_]*)?\s*$", head) or re.search(r'\bextern\s*""\s*$', head)):
                kind = "ns"
            else:
                local = header or "anon" in stack or re.match(r"\s*(template\s*<[^{]*>\s*)?((inline|constexpr|const)\s+)*static\b", head)
                found = declared_name(head, ch == "{") if local else None
                for name, what in (found if isinstance(found, list) else [found] if found else []):
                    if name not in KEYWORDS:
                        line = code.count("\n", 0, start + len(head) - len(head.lstrip())) + 1
                        names.setdefault(name, (what, line))
        if ch == "{":
            stack.append(kind)
        start = m.end()
    return names


def local_headers(path, seen):
    """The headers of the tests that a file includes, directly or not (quoted includes found
    beside the file or in a folder above it, up to tests/)."""
    out = []
    for inc in re.findall(r'^\s*#\s*include\s*"([^"]+)"', open(path, encoding="utf-8", errors="replace").read(), re.M):
        d = os.path.dirname(path)
        while True:
            cand = os.path.normpath(os.path.join(d, inc))
            if os.path.isfile(cand):
                if cand not in seen:
                    seen.add(cand)
                    out.append(cand)
                    out.extend(local_headers(cand, seen))
                break
            if os.path.basename(d) == "tests" or d == os.path.dirname(d):
                break
            d = os.path.dirname(d)
    return out


def main():
    stamp, target = sys.argv[1], sys.argv[2]
    sources = [os.path.relpath(s) for s in sys.argv[3:]]
    seen = {}
    clashes = []
    headers = []
    seen_headers = set()
    for src in sources:
        headers.extend(local_headers(src, seen_headers))
    for src in sources + headers:
        for name, (kind, line) in file_local_names(src, src in headers).items():
            if name in seen:
                other, okind, oline = seen[name]
                if src in headers and other in headers:
                    continue  # two headers meet in the files that include both, unity build or not
                clashes.append(f"{src}:{line}: file-local {kind} '{name}' also defined at {other}:{oline} ({okind})")
            else:
                seen[name] = (src, kind, line)
    # A file-local function or macro also hides (or overloads) a name that the files after it in
    # a batch use without defining it, such as a system function of the same name.
    used = {}
    for src in sources:
        code = stripped(src)
        used[src] = (set(re.findall(r"(?<![\w.>:~])(" + IDENT + r")\s*\(", code)), set(re.findall(IDENT, code)))
    local = {src: file_local_names(src, False) for src in sources}
    for src in sources:
        for name, (kind, line) in local[src].items():
            if kind not in ("function", "macro") or name in KEYWORDS:
                continue
            for other in sources:
                calls, words = used[other]
                if other != src and name not in local[other] and name in (words if kind == "macro" else calls):
                    clashes.append(f"{src}:{line}: file-local {kind} '{name}' would hide or overload the '{name}' "
                                   f"that {other} uses")
                    break
    if clashes:
        print(f"error: {target} is built in unity batches, and its sources define the same file-local names:")
        for c in clashes:
            print("  " + c)
        print("Rename one of each pair (or #undef a macro at the end of its file); a file that cannot join its "
              "neighbours gets the source property SKIP_UNITY_BUILD_INCLUSION in its folder's deps.cmake.")
        return 1
    with open(stamp, "w") as f:
        f.write("\n".join(sources) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
