#!/usr/bin/env python3
"""Checks that every folder includes only the folders below it (docs/architecture.md draws them).

Usage: check_layers.py [SOURCE_DIR]. Prints each include that reaches up or sideways, exits 1 on any.
"""
import pathlib
import re
import sys

# Each folder and the folders it may include; everything else is a step the wrong way.
ALLOWED = {
    "base": set(),
    "midi": {"base"},
    "store": {"base"},
    "playback": {"base", "midi"},
    "riffs": {"base", "midi", "store", "playback"},
    "listen": {"base", "midi", "playback", "riffs"},
    "practice": {"base", "midi", "store", "playback", "riffs"},
    "controls": {"base"},
    "online": {"base", "midi", "store", "riffs", "controls"},
    "app": {"base", "midi", "store", "playback", "riffs", "listen", "practice", "controls",
            "online"},
    "server": {"base", "midi", "store", "riffs"},
    "tools": {"base", "midi", "store", "playback", "riffs", "listen"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    wrong = []
    for folder, allowed in ALLOWED.items():
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in {".h", ".cpp"}:
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if match and match.group(1) != folder and match.group(1) not in allowed:
                    wrong.append(f"{path.relative_to(root)}:{number}: {folder} includes "
                                 f"{match.group(1)}/")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
