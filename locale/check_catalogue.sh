#!/usr/bin/env bash
# Checks the message catalogues against the sources: every catalogue compiles cleanly (formats
# included), and the French one translates every message the sources mark with _() or N_(), with no
# fuzzy or empty entry.
# Usage: locale/check_catalogue.sh <source root> <work folder>
set -euo pipefail
root=$1
work=$2
mkdir -p "$work"
cd "$root"

dirs=()
for dir in app controls online midi playback riffs listen tools server store base; do
    [[ -d "$dir" ]] && dirs+=("$dir")
done
find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort > "$work/sources.txt"
xgettext --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_ --force-po \
    --add-location=file --files-from="$work/sources.txt" --output="$work/default.pot"

failed=0
for po in locale/*.po; do
    # Warnings count too: a clean catalogue compiles silently.
    if ! msgfmt --check --output-file=/dev/null "$po" 2> "$work/msgfmt.log" || [[ -s "$work/msgfmt.log" ]]; then
        cat "$work/msgfmt.log" >&2
        echo "$po does not compile cleanly." >&2
        failed=1
    fi
done
if ! msgcmp locale/fr.po "$work/default.pot"; then
    echo "locale/fr.po lacks a translation for the messages above." >&2
    failed=1
fi
exit $failed
