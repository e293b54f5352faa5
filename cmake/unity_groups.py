#!/usr/bin/env python3
"""Groups test sources into units that are safe to compile as one.

Two tests may share a unit only when neither mentions a name the other declares at namespace
scope: in one unit their anonymous namespaces merge, so a helper declared twice either fails to
compile or, worse, becomes an overload that quietly changes which helper a test calls, and a
local name would shadow the other's. A test that defines a macro, or includes X11's headers
(whose macros, Status and None, break code after them), is compiled alone. A using-directive
reaches the tests after it, so tests share a unit only with tests that make the same
directives (those of std aside).

usage: unity_groups.py OUT.cmake BATCH TARGET SOURCE... [-- TARGET SOURCE...]...
Writes set_source_files_properties calls giving each grouped source a UNITY_GROUP.
"""
import re
import sys

KEYWORDS = {
    'if', 'for', 'while', 'switch', 'return', 'sizeof', 'alignof', 'decltype', 'static_assert',
    'noexcept', 'operator', 'template', 'typename', 'requires', 'explicit', 'alignas',
}
ALONE_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](X11/|gdk/gdkx)', re.M)
DEFINE = re.compile(r'^\s*#\s*define\s+(\w+)', re.M)
UNDEF = re.compile(r'^\s*#\s*undef\s+(\w+)', re.M)
TOKEN = re.compile(r'[A-Za-z_]\w*|::|\S')


def strip(text):
    """Drops comments, string and character literals and preprocessor lines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            i = n if j < 0 else j + 2
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ')' + m.group(1) + '"'
            j = text.find(end, i + m.end())
            i = n if j < 0 else j + len(end)
            out.append('""')
        elif c == "'" and i and text[i - 1].isalnum():
            i += 1  # a digit separator: 1'000
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            i = j + 1
            out.append('""')
        elif c == '#' and (i == 0 or text[i - 1] == '\n' or text[:i].rstrip(' \t').endswith('\n')):
            # a preprocessor line, with its continuations
            j = i
            while True:
                k = text.find('\n', j)
                if k < 0:
                    j = n
                    break
                if text[k - 1] == '\\':
                    j = k + 1
                    continue
                j = k
                break
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def namespace_names(text):
    """The names a file declares at namespace scope (outside every class, function and
    parenthesis): functions, types, variables, aliases."""
    tokens = TOKEN.findall(strip(text))
    names = set()
    stack = []  # one entry per open brace: 'anon' or 'named' for a namespace body, else None
    parens = 0
    pending_namespace = False
    for i, tok in enumerate(tokens):
        at_ns_scope = all(stack) and parens == 0
        if tok == 'using' and at_ns_scope and i + 1 < len(tokens) and tokens[i + 1] != 'namespace':
            # using a::b::c; declares c here
            j = i + 1
            while j < len(tokens) and tokens[j] not in (';', '='):
                j += 1
            if j < len(tokens) and tokens[j] == ';' and re.match(r'[A-Za-z_]\w*$', tokens[j - 1]):
                names.add(tokens[j - 1])
        if tok == 'namespace':
            pending_namespace = True
            # a namespace named inside an anonymous one merges with its namesakes
            nxt = tokens[i + 1] if i + 1 < len(tokens) else ''
            prev = tokens[i - 1] if i else ''
            after = tokens[i + 2] if i + 2 < len(tokens) else ''
            if at_ns_scope and 'anon' in stack and prev != 'using' and after != '=' and \
                    re.match(r'[A-Za-z_]\w*$', nxt):
                names.add(nxt)
        elif tok == '{':
            if pending_namespace:
                stack.append('anon' if tokens[i - 1] == 'namespace' else 'named')
            else:
                stack.append(None)
            pending_namespace = False
        elif tok == '}':
            if stack:
                stack.pop()
        elif tok == ';':
            pending_namespace = False
        elif tok in '([':
            parens += 1
        elif tok in ')]':
            parens = max(0, parens - 1)
        elif at_ns_scope and re.match(r'[A-Za-z_]\w*$', tok) and tok not in KEYWORDS:
            prev = tokens[i - 1] if i else ''
            nxt = tokens[i + 1] if i + 1 < len(tokens) else ''
            if pending_namespace or prev == '::' or nxt == '::':
                continue
            if tok.isupper() and nxt == '(':
                continue  # a macro such as TEST or INSTANTIATE_TEST_SUITE_P
            if prev in ('class', 'typename') and nxt in ('>', ',', '=', '...'):
                continue  # a template's parameter
            if prev in ('class', 'struct', 'enum', 'union', 'using') or \
                    nxt in ('(', '=', '{', ';', '[', ',', ':'):
                names.add(tok)
    return names


def using_directives(text):
    found = re.findall(r'^\s*using\s+namespace\s+([\w:]+)\s*;', strip(text), re.M)
    return frozenset(n for n in found if n != 'std' and not n.startswith('std::'))


def groups_for(sources, batch):
    placed = []  # (directives, names declared, names mentioned, members)
    assignment = {}
    for src in sources:
        with open(src, encoding='utf-8', errors='replace') as f:
            text = f.read()
        macros = set(DEFINE.findall(text)) - set(UNDEF.findall(text))
        if ALONE_INCLUDE.search(text) or macros:
            continue
        names = namespace_names(text)
        mentioned = set(re.findall(r'[A-Za-z_]\w*', strip(text)))
        directives = using_directives(text)
        for group in placed:
            if group[0] == directives and len(group[3]) < batch and \
                    not (group[1] & mentioned) and not (group[2] & names):
                group[1].update(names)
                group[2].update(mentioned)
                group[3].append(src)
                break
        else:
            placed.append((directives, set(names), mentioned, [src]))
    for index, (_, _, _, members) in enumerate(placed):
        if len(members) > 1:
            for src in members:
                assignment[src] = index
    return assignment


def main(argv):
    out, batch = argv[1], int(argv[2])
    rest = argv[3:]
    lines = []
    while rest:
        target = rest[0]
        end = rest.index('--') if '--' in rest else len(rest)
        sources = rest[1:end]
        rest = rest[end + 1:]
        for src, index in sorted(groups_for(sources, batch).items()):
            lines.append(f'set_source_files_properties("{src}" TARGET_DIRECTORY {target} '
                         f'PROPERTIES UNITY_GROUP {target}_{index})\n')
    with open(out, 'w') as f:
        f.writelines(lines)


if __name__ == '__main__':
    main(sys.argv)
