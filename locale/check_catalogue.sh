#!/usr/bin/env bash
# Checks the message catalogues against the sources: every catalogue compiles cleanly (formats
# included), the French one translates every message the sources mark with _() or N_(), with no
# fuzzy or empty entry, and the English one translates every French msgid: those with letters
# beyond ASCII, and the store's messages that the French catalogue keeps as they are.
# Usage: locale/check_catalogue.sh <source root> <work folder>
set -euo pipefail
root=$1
work=$2
mkdir -p "$work"
cd "$root"

dirs=()
for dir in app controls online riffs practice listen tools midi playback server store base; do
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

# Prints each message of a catalogue as "msgid<TAB>msgstr", fuzzy ones left out.
pairs() {
    msgattrib --no-wrap --no-obsolete --no-fuzzy "$1" | awk '
        function flush() { if (id != "") print id "\t" str; id = str = field = "" }
        /^msgid /  { field = "id"; id = substr($0, 8, length($0) - 8); next }
        /^msgstr / { field = "str"; str = substr($0, 9, length($0) - 9); next }
        /^"/       { piece = substr($0, 2, length($0) - 2)
                     if (field == "id") id = id piece; else str = str piece; next }
        /^$/       { flush() }
        END        { flush() }'
}
export LC_ALL=C
pairs locale/fr.po | awk -F'\t' '$1 == $2 { print $1 }' | sort -u > "$work/fr-kept.txt"
msggrep --location='store/*' "$work/default.pot" | pairs - | cut -f1 | sort -u |
    comm -12 - "$work/fr-kept.txt" > "$work/french.txt"
pairs "$work/default.pot" | cut -f1 | { grep -P '[\x80-\xFF]' || true; } >> "$work/french.txt"
pairs locale/en.po | awk -F'\t' '$2 != "" { print $1 }' | sort -u > "$work/en-done.txt"
sort -u "$work/french.txt" | comm -23 - "$work/en-done.txt" > "$work/en-missing.txt"
if [[ -s "$work/en-missing.txt" ]]; then
    cat "$work/en-missing.txt" >&2
    echo "locale/en.po lacks an English translation for the French messages above." >&2
    failed=1
fi
exit $failed
