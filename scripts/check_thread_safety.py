#!/usr/bin/env python3
"""Compiles the libraries that hold locks with clang's thread-safety analysis as errors.

Usage: check_thread_safety.py BUILD_DIR. Takes each file's flags from the build tree's
compile_commands.json (any compiler's), checks its syntax with clang++ -Wthread-safety -Werror, one
file per core at a time, prints clang's messages and exits 1 on any. base/mutex.h says how a lock
and what it guards are annotated.
"""
import concurrent.futures
import json
import os
import pathlib
import shlex
import subprocess
import sys

FOLDERS = ("base", "playback", "store", "practice", "listen", "server")
# Flags of the build's compiler that clang does not take or that a syntax check does not need.
DROPPED = {"-o", "-MF", "-MT", "-MQ"}
DROPPED_ALONE = {"-MD", "-MMD", "-c", "-fno-sanitize-recover=undefined"}


def clang_command(entry: dict, source_root: pathlib.Path) -> list[str]:
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    command = ["clang++"]
    skip = False
    for word in words[1:]:
        if skip:
            skip = False
            continue
        if word in DROPPED:
            skip = True
            continue
        if word in DROPPED_ALONE or word == entry["file"] or word.startswith("-fsanitize"):
            continue
        if word.startswith("-O") or word.startswith("-g") or word.startswith("-Wl,"):
            continue
        command.append(word)
    return command + ["-fsyntax-only", "-Wthread-safety", "-Werror", entry["file"]]


# A member written without its lock: the analysis must refuse it, or it is not running at all.
CANARY = """#include "base/mutex.h"
struct TCanary {
    kelvoro::TMutex Lock;
    int Value GUARDED_BY(Lock) = 0;
    void Touch() { Value = 1; }
};
"""


def analysis_works(source_root: pathlib.Path) -> bool:
    run = subprocess.run(["clang++", "-std=c++20", "-fsyntax-only", "-Wthread-safety", "-Werror",
                          f"-I{source_root}", "-x", "c++", "-"], input=CANARY,
                         capture_output=True, text=True)
    return run.returncode != 0 and "requires holding mutex" in run.stderr


def main() -> int:
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/test").resolve()
    source_root = pathlib.Path(__file__).resolve().parent.parent
    if not analysis_works(source_root):
        print("clang's thread-safety analysis let an unguarded write through: it is not running",
              file=sys.stderr)
        return 1
    entries = json.loads((build / "compile_commands.json").read_text())
    chosen = []
    for entry in entries:
        path = pathlib.Path(entry["file"]).resolve()
        try:
            relative = path.relative_to(source_root)
        except ValueError:
            continue
        if relative.parts[0] in FOLDERS and "_autogen" not in str(relative):
            chosen.append((relative, entry))
    if not chosen:
        print(f"no file of {', '.join(FOLDERS)} in {build}/compile_commands.json", file=sys.stderr)
        return 1

    def check(item):
        relative, entry = item
        run = subprocess.run(clang_command(entry, source_root), cwd=entry["directory"],
                             capture_output=True, text=True)
        return relative, run.returncode, run.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for relative, code, messages in pool.map(check, sorted(chosen, key=lambda c: str(c[0]))):
            if code != 0:
                failed += 1
                print(messages, end="")
    print(f"thread-safety analysis: {len(chosen)} files, {failed} with errors")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
