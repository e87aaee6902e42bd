"""Writes the table of named character references from src/tavrel/html/entities.txt.

Usage: gen_entities.py INPUT OUTPUT. Each line of INPUT is a name, a tab and the code points it stands
for ("AElig<TAB>U+00C6"); lines starting with '#' are comments. OUTPUT holds the C++ initialisers,
sorted by name (the lookup is a binary search), with values as UTF-8 escapes.
"""

import sys


def main(source: str, target: str) -> int:
    rows = []
    with open(source, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, _, points = line.partition("\t")
            if not name or not points:
                raise SystemExit(f"{source}:{number}: expected a name, a tab and code points")
            value = "".join(chr(int(p[2:], 16)) for p in points.split())
            rows.append((name, value))
    rows.sort(key=lambda r: r[0].encode())
    names = [r[0] for r in rows]
    if len(set(names)) != len(names):
        raise SystemExit(f"{source}: a name is listed twice")
    out = ["// Generated from src/tavrel/html/entities.txt by cmake/gen_entities.py: do not edit."]
    for name, value in rows:
        escaped = "".join(f"\\x{b:02x}" for b in value.encode("utf-8"))
        out.append(f'{{"{name}", "{escaped}"}},')
    text = "\n".join(out) + "\n"
    try:
        with open(target, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
