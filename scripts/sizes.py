#!/usr/bin/env python3
"""Files over 500 lines and functions over 80 lines in the tracked sources.

Reads C++ and JavaScript as text: a function is an outermost brace block whose
opening line (or the line before it) closes a parameter list and is no
control statement. Exceptions are listed in scripts/sizes.allow as
"path  first-words-of-the-line  # why". Prints each other finding and exits 1
when there is one.
"""
import re
import subprocess
import sys

MAX_FILE, MAX_FUNCTION = 500, 80
SOURCES = ('.cpp', '.h', '.js', '.mjs')
CONTROL = re.compile(r'\b(if|for|while|switch|catch)\s*\(')


def code_only(text):
    text = re.sub(r'/\*.*?\*/', lambda m: '\n' * m.group(0).count('\n'), text, flags=re.S)
    out = []
    for line in text.split('\n'):
        line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
        line = re.sub(r"'(\\.|[^'\\])*'", "''", line)
        line = re.sub(r'`(\\.|[^`\\])*`', '``', line)
        out.append(re.sub(r'//.*', '', line))
    return out


def long_functions(path):
    raw = open(path, errors='replace').read().split('\n')
    lines = code_only('\n'.join(raw))
    stack = []  # (first line, is a function)
    for i, line in enumerate(lines):
        for j, ch in enumerate(line):
            if ch == '{':
                head = (lines[i - 1] if i else '') + ' ' + line[:j]
                tail = line[:j].split(')')[-1]
                function = ')' in head and not CONTROL.search(line[:j]) and '=' not in tail
                stack.append((i, function and not any(f for _, f in stack)))
            elif ch == '}' and stack:
                start, function = stack.pop()
                if function and i - start + 1 > MAX_FUNCTION:
                    yield start, i - start + 1, raw[start].strip()


def main():
    allowed = []
    for line in open('scripts/sizes.allow'):
        line = line.split('#')[0].strip()
        if line:
            path, words = line.split(None, 1)
            allowed.append((path, words.strip()))
    files = subprocess.run(['git', 'ls-files'], capture_output=True, text=True, check=True).stdout.split()
    found = []
    for path in files:
        if not path.endswith(SOURCES):
            continue
        count = sum(1 for _ in open(path, errors='replace'))
        if count > MAX_FILE and (path, '(file)') not in allowed:
            found.append(f'{path}: {count} lines (over {MAX_FILE})')
        for start, length, text in long_functions(path):
            if not any(p == path and text.startswith(w) for p, w in allowed):
                found.append(f'{path}:{start + 1}: a function of {length} lines (over {MAX_FUNCTION}): {text[:70]}')
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
