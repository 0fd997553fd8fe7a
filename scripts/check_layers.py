#!/usr/bin/env python3
"""Checks that every folder includes only the folders below it, and that docs/architecture.md,
which draws them, names every folder that holds code.

Usage: check_layers.py [SOURCE_DIR]. Prints each include that reaches up or sideways and each
folder the page leaves out; exits 1 on any.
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
    "drill": {"base", "midi", "store", "playback", "riffs", "practice", "listen"},
    "controls": {"base"},
    "online": {"base", "midi", "store", "riffs", "controls"},
    "app": {"base", "midi", "store", "playback", "riffs", "listen", "practice", "drill",
            "controls", "online"},
    "server": {"base", "midi", "store", "riffs"},
    "tools": {"base", "midi", "store", "playback", "riffs", "listen"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')
CODE = {".h", ".cpp", ".py", ".sh", ".cmake"}
# Folders that hold no code of the program's own (build trees, the documents themselves).
NOT_CODE = {"build", "docs"}


def unnamed_folders(root: pathlib.Path) -> list[str]:
    """Top-level folders with code in them that the architecture page does not name as `folder/`."""
    page = (root / "docs" / "architecture.md").read_text(errors="replace")
    problems = []
    for folder in sorted(p for p in root.iterdir() if p.is_dir()):
        if folder.name.startswith(".") or folder.name in NOT_CODE:
            continue
        if not any(f.suffix in CODE for f in folder.rglob("*") if f.is_file()):
            continue
        if f"`{folder.name}/`" not in page:
            problems.append(f"docs/architecture.md does not name {folder.name}/, which holds code")
        if folder.name not in ALLOWED and folder.name not in {"tests", "scripts", "locale", "data"}:
            problems.append(f"{folder.name}/ holds code but has no floor in check_layers.py")
    return problems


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
    wrong += unnamed_folders(root)
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
