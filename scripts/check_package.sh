#!/usr/bin/env bash
# Builds the Debian package (a Release build in build/package), checks its contents and declared
# dependencies with dpkg-deb, unpacks it into a temporary root and runs the installed programs.
# Usage: scripts/check_package.sh   (test.sh runs it after the tests)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup.sh build/package -DCMAKE_BUILD_TYPE=Release -DKELVORO_TESTS=OFF -DKELVORO_BENCH=OFF \
    -DKELVORO_WERROR=ON
rm -f build/package/kelvoro_*.deb
(cd build/package && cpack -G DEB > cpack.log) || { cat build/package/cpack.log; exit 1; }
deb=$(ls build/package/kelvoro_*.deb)
echo "== package $deb"

failed=0
fail() { echo "package check: $*" >&2; failed=1; }

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dependency in libqt6widgets6 libqt6network6 libfluidsynth3 libasound2 zlib1g libmicrohttpd12 \
        fluid-soundfont-gm; do
    grep -q "$dependency" <<< "$depends" || fail "no dependency on $dependency"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for file in usr/bin/kelvoro usr/bin/kelvoro-riffserver usr/bin/kelvoro-listen \
        usr/share/kelvoro/Starter.kvr \
        usr/share/kelvoro/locale/fr/LC_MESSAGES/default.mo \
        usr/share/applications/example.fernwick.Kelvoro.desktop \
        usr/share/metainfo/example.fernwick.Kelvoro.metainfo.xml \
        usr/share/icons/hicolor/16x16/apps/example.fernwick.Kelvoro.png \
        usr/share/icons/hicolor/256x256/apps/example.fernwick.Kelvoro.png \
        usr/share/icons/hicolor/scalable/apps/example.fernwick.Kelvoro.svg \
        usr/share/mime/packages/example.fernwick.Kelvoro.xml \
        usr/share/man/man1/kelvoro.1 usr/share/man/man1/kelvoro-riffserver.1 \
        usr/share/man/man1/kelvoro-listen.1; do
    grep -qx "./$file" <<< "$contents" || fail "$file is missing"
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg -x "$deb" "$unpacked"
# Nothing of the build tree is left in the programs.
for program in kelvoro kelvoro-riffserver kelvoro-listen; do
    if grep -aq "$root/build" "$unpacked/usr/bin/$program"; then
        fail "$program names a path of the build tree"
    fi
done
version=$("$unpacked/usr/bin/kelvoro" --version)
# The catalogues are found from the installed place.
LANGUAGE= LC_ALL= LANG=fr_FR.UTF-8 "$unpacked/usr/bin/kelvoro" --help | grep -q "entraîneur" ||
    fail "kelvoro --help is not translated from the installed catalogue"
LANGUAGE= LC_ALL= LANG=C "$unpacked/usr/bin/kelvoro" --help | grep -q "call-and-response" ||
    fail "kelvoro --help said nothing useful"
[[ "$version" == "kelvoro "* ]] || fail "kelvoro --version printed '$version'"
"$unpacked/usr/bin/kelvoro-riffserver" --help | grep -q "kelvoro-riffserver" ||
    fail "kelvoro-riffserver --help said nothing useful"
LANGUAGE= LC_ALL= LANG=fr_FR.UTF-8 "$unpacked/usr/bin/kelvoro-listen" --help | grep -q "note par note" ||
    fail "kelvoro-listen --help is not translated from the installed catalogue"
# The installed starter collection is served as it is.
port=$((20000 + RANDOM % 20000))
"$unpacked/usr/bin/kelvoro-riffserver" "$unpacked/usr/share/kelvoro/Starter.kvr" --port "$port" \
    > "$unpacked/server.log" 2>&1 &
server=$!
listed=0
for _ in $(seq 50); do
    if lines=$(curl -fsS "http://127.0.0.1:$port/kelvoro/list?0" 2>/dev/null); then
        listed=$(grep -c . <<< "$lines" || true)
        break
    fi
    sleep 0.1
done
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
((listed >= 48)) || fail "the installed riff server listed $listed starter riffs"

((failed == 0)) && echo "Package checked: $(basename "$deb")"
exit $failed
