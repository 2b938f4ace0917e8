#!/usr/bin/env bash
# What `cmake --install` lays out and what the Debian package holds, checked
# with the desktop's own validators and Debian's package checker.
#   install_test.sh layout BUILD_DIR SOURCE_DIR
#   install_test.sh package BUILD_DIR
set -uo pipefail
mode="$1"
build="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

case "$mode" in
layout)
    source_dir="$3"
    prefix="$work/prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "install failed" >&2; exit 1; }
    expected=(
        bin/quellaro bin/quellaro-scan
        share/quellaro/quellaro.ico share/quellaro/folder.png
        share/man/man1/quellaro.1 share/man/man1/quellaro-scan.1
        share/doc/quellaro/copyright share/doc/quellaro/changelog.gz
    )
    for size in 16 32 48 128 256; do
        expected+=("share/icons/hicolor/${size}x${size}/apps/quellaro.png")
    done
    for f in "${expected[@]}"; do
        [ -f "$prefix/$f" ] || fail "missing $f"
    done
    for size in 16 32 48 128 256; do
        # The PNG header's width and height, big-endian at bytes 16 and 20.
        dims="$(od -An -tx1 -j16 -N8 "$prefix/share/icons/hicolor/${size}x${size}/apps/quellaro.png" | tr -d ' \n')"
        [ "$dims" = "$(printf '%08x%08x' "$size" "$size")" ] || fail "icon ${size}x${size} is $dims"
    done

    desktop=("$prefix"/share/applications/*.desktop)
    metainfo=("$prefix"/share/metainfo/*.metainfo.xml)
    [ "${#desktop[@]}" = 1 ] && [ -f "${desktop[0]}" ] || fail "no single desktop entry"
    [ "${#metainfo[@]}" = 1 ] && [ -f "${metainfo[0]}" ] || fail "no single metainfo file"
    desktop-file-validate "${desktop[0]}" || fail "desktop-file-validate"
    appstreamcli validate --no-net "${metainfo[0]}" || fail "appstreamcli validate"
    # The metadata names the desktop entry it describes.
    id="$(basename "${desktop[0]}" .desktop)"
    grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "${metainfo[0]}" ||
        fail "metainfo does not launch $id.desktop"
    grep -q "<image>https://.*/screenshot.png</image>" "${metainfo[0]}" || fail "no screenshot"
    for line in 'Exec=quellaro %F' 'StartupWMClass=Quellaro' 'Categories=AudioVideo;Audio;' \
        'Icon=quellaro'; do
        grep -qxF "$line" "${desktop[0]}" || fail "desktop entry lacks $line"
    done

    # "Open With": every supported extension has a media type, as
    # shared-mime-info assigns it, that the entry lists.
    mime="$(sed -n 's/^MimeType=//p' "${desktop[0]}")"
    extensions="$(grep -o '"\.[a-z0-9]*"' "$source_dir/src/engine/batch_rules.hpp" | tr -d '".')"
    [ "$(echo "$extensions" | wc -w)" = 33 ] || fail "expected 33 extensions, read: $extensions"
    for ext in $extensions; do
        found=0
        for type in $(grep -i ":\*\.$ext\$" /usr/share/mime/globs2 | cut -d: -f2); do
            case ";$mime" in *";$type;"*) found=1 ;; esac
        done
        [ "$found" = 1 ] || fail "no listed media type for .$ext"
    done

    # The manual pages format without a warning.
    for page in quellaro quellaro-scan; do
        warnings="$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/$page.1" 2>&1)"
        [ -z "$warnings" ] || fail "$page.1: $warnings"
    done

    # The installed scanner runs from the prefix, without a display.
    out="$(env -u DISPLAY "$prefix/bin/quellaro-scan" --version)" || fail "installed scanner"
    [[ "$out" == "quellaro-scan "* ]] || fail "scanner version: $out"
    ;;
package)
    (cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) ||
        { cat "$work/cpack.log" >&2; echo "cpack failed" >&2; exit 1; }
    deb=("$work"/*.deb)
    [ -f "${deb[0]}" ] || { echo "no .deb written" >&2; exit 1; }
    depends="$(dpkg-deb -f "${deb[0]}" Depends)"
    recommends="$(dpkg-deb -f "${deb[0]}" Recommends)"
    echo "Depends: $depends"
    echo "Recommends: $recommends"
    [[ ", $depends," == *", ffmpeg,"* ]] || fail "ffmpeg not in Depends"
    # Libraries found by dpkg-shlibdeps, not a hand-written list.
    for lib in libtk8.6 libtcl8.6 libicu; do
        [[ "$depends" == *"$lib"* ]] || fail "$lib not in Depends"
    done
    [[ "$recommends" == *tkdnd* ]] || fail "tkdnd not recommended"
    files="$(dpkg-deb -c "${deb[0]}" | awk '{print $6}')"
    for f in ./usr/bin/quellaro ./usr/bin/quellaro-scan ./usr/share/quellaro/quellaro.ico \
        ./usr/share/man/man1/quellaro.1.gz ./usr/share/man/man1/quellaro-scan.1.gz \
        ./usr/share/doc/quellaro/copyright ./usr/share/doc/quellaro/changelog.gz \
        ./usr/share/icons/hicolor/256x256/apps/quellaro.png; do
        grep -qxF "$f" <<<"$files" || fail "package lacks $f"
    done
    grep -q '^\./usr/share/applications/.*\.desktop$' <<<"$files" || fail "package lacks the desktop entry"
    grep -q '^\./usr/share/metainfo/.*\.metainfo\.xml$' <<<"$files" || fail "package lacks the metainfo"

    # The changelog's latest entry is the version being packaged.
    dpkg-deb -x "${deb[0]}" "$work/root"
    version="$(dpkg-deb -f "${deb[0]}" Version)"
    logged="$(gzip -dc "$work/root/usr/share/doc/quellaro/changelog.gz" |
        dpkg-parsechangelog -l - -S Version)"
    [ "$logged" = "$version" ] || fail "changelog's latest version is $logged, the package's $version"

    # Debian's package checker finds nothing to report: no error, no warning.
    if ! command -v lintian >/dev/null; then
        fail "lintian is not installed"
    elif ! lintian --fail-on error,warning --tag-display-limit 0 "${deb[0]}" \
        >"$work/lintian.log" 2>&1 || grep -q '^[EW]: ' "$work/lintian.log"; then
        cat "$work/lintian.log" >&2
        fail "lintian"
    fi
    ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
[ "$failures" = 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "ok"
