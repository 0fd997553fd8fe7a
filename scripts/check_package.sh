#!/usr/bin/env bash
# Builds the Debian package (a Release build in build/package with the distribution's hardening
# flags), runs lintian on it (any error or warning fails), checks its contents, declared
# dependencies, hardening and AppStream metadata, unpacks it into a temporary root and runs the
# installed programs.
# Usage: scripts/check_package.sh   (test.sh runs it after the tests)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# The flags a Debian package build gets: fortify, stack protector, full RELRO and BIND_NOW (all of
# the distribution's hardening), and the checkout's path mapped away. Given on the command line, so
# that they hold for a build tree configured before.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
# Debian's flags, but -g0: the package's programs are stripped (CPACK_STRIP_FILES), so debug
# information would be compiled only to be thrown away.
scripts/setup.sh build/package -DCMAKE_BUILD_TYPE=Release -DKELVORO_TESTS=OFF -DKELVORO_BENCH=OFF \
    -DKELVORO_WERROR=ON \
    "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $cppflags -g0" \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $cppflags -g0" \
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags"
rm -f build/package/kelvoro_*.deb
(cd build/package && cpack -G DEB > cpack.log) || { cat build/package/cpack.log; exit 1; }
deb=$(ls build/package/kelvoro_*.deb)
echo "== package $deb"

failed=0
fail() { echo "package check: $*" >&2; failed=1; }

# Tags a package built here cannot avoid, as it is not uploaded to Debian:
#   initial-upload-closes-no-bugs: the first upload of a package closes its "intent to package"
#     bug in the Debian archive; a locally built package has none to close.
noise_tags=initial-upload-closes-no-bugs
if ! lintian --fail-on error,warning --suppress-tags "$noise_tags" "$deb" \
        > build/package/lintian.log 2>&1; then
    cat build/package/lintian.log >&2
    fail "lintian reports errors or warnings"
fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dependency in libqt6widgets6 libqt6network6 libfluidsynth3 libasound2 zlib1g libmicrohttpd12 \
        libavahi-client3 fluid-soundfont-gm; do
    grep -q "$dependency" <<< "$depends" || fail "no dependency on $dependency"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for file in usr/bin/kelvoro usr/bin/kelvoro-riffserver usr/bin/kelvoro-listen \
        usr/share/kelvoro/Starter.kvr \
        usr/share/kelvoro/locale/fr/LC_MESSAGES/default.mo \
        usr/share/kelvoro/locale/en/LC_MESSAGES/default.mo \
        usr/share/applications/example.fernwick.Kelvoro.desktop \
        usr/share/metainfo/example.fernwick.Kelvoro.metainfo.xml \
        usr/share/icons/hicolor/16x16/apps/example.fernwick.Kelvoro.png \
        usr/share/icons/hicolor/256x256/apps/example.fernwick.Kelvoro.png \
        usr/share/icons/hicolor/scalable/apps/example.fernwick.Kelvoro.svg \
        usr/share/mime/packages/example.fernwick.Kelvoro.xml \
        usr/share/man/man1/kelvoro.1.gz usr/share/man/man1/kelvoro-riffserver.1.gz \
        usr/share/man/man1/kelvoro-listen.1.gz \
        usr/share/doc/kelvoro/copyright usr/share/doc/kelvoro/changelog.Debian.gz; do
    grep -qx "./$file" <<< "$contents" || fail "$file is missing"
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg -x "$deb" "$unpacked"
# Nothing of the build tree is left in the programs, and they carry the hardening: full RELRO
# (BIND_NOW), the stack protector, fortified functions, and no search path of their own.
for program in kelvoro kelvoro-riffserver kelvoro-listen; do
    binary="$unpacked/usr/bin/$program"
    if grep -aq "$root/build" "$binary"; then
        fail "$program names a path of the build tree"
    fi
    dynamic=$(readelf -dW "$binary")
    symbols=$(readelf --dyn-syms -W "$binary")
    readelf -lW "$binary" | grep -q GNU_RELRO || fail "$program has no RELRO segment"
    grep -qE "FLAGS.*(BIND_NOW|NOW)" <<< "$dynamic" || fail "$program is not linked with BIND_NOW"
    grep -qE "R(UN)?PATH" <<< "$dynamic" && fail "$program carries a library search path"
    grep -q "__stack_chk_fail" <<< "$symbols" || fail "$program has no stack protector"
    grep -qE "__[a-z_]+_chk@" <<< "$symbols" || fail "$program calls no fortified function"
done
# The package's version is the one its changelog names.
package_version=$(dpkg-deb -f "$deb" Version)
zcat "$unpacked/usr/share/doc/kelvoro/changelog.Debian.gz" | head -n 1 |
    grep -qF "kelvoro ($package_version)" || fail "the changelog does not name version $package_version"
appstreamcli validate --no-net \
    "$unpacked/usr/share/metainfo/example.fernwick.Kelvoro.metainfo.xml" > build/package/appstream.log ||
    { cat build/package/appstream.log >&2; fail "the AppStream metadata does not validate"; }
version=$("$unpacked/usr/bin/kelvoro" --version)
# The catalogues are found from the installed place.
LANGUAGE= LC_ALL= LANG=fr_FR.UTF-8 "$unpacked/usr/bin/kelvoro" --help | grep -q "entraîneur" ||
    fail "kelvoro --help is not translated from the installed catalogue"
LANGUAGE= LC_ALL= LANG=C "$unpacked/usr/bin/kelvoro" --help | grep -q "call-and-response" ||
    fail "kelvoro --help said nothing useful"
[[ "$version" == "kelvoro "* ]] || fail "kelvoro --version printed '$version'"
LANGUAGE= LC_ALL= LANG=C "$unpacked/usr/bin/kelvoro-riffserver" --help |
    grep -q "Usage: kelvoro-riffserver" || fail "kelvoro-riffserver --help said nothing useful"
LANGUAGE= LC_ALL= LANG=fr_FR.UTF-8 "$unpacked/usr/bin/kelvoro-riffserver" --help |
    grep -q "Utilisation : kelvoro-riffserver" ||
    fail "kelvoro-riffserver --help is not translated from the installed catalogue"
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
