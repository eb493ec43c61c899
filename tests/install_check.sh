#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR: every file in its place, a valid
# menu entry, the LV2 bundle found by lilv and both bundles loaded by JUCE's
# own hosting from where they were installed.
# Usage: install_check.sh BUILD_DIR larimo_tests-binary
set -euo pipefail
build="$1"; tests="$2"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null
root="$dest/usr"

for f in bin/larimo bin/larimo-app \
         share/applications/audio.kestro.Larimo.desktop \
         share/icons/hicolor/scalable/apps/audio.kestro.Larimo.svg \
         share/man/man1/larimo.1 \
         share/doc/larimo/LICENSE share/doc/larimo/OFL-Rajdhani.txt share/doc/larimo/OFL-Orbitron.txt \
         share/doc/larimo/OFL-Unbounded.txt \
         lib/vst3/LARIMO.vst3/Contents/x86_64-linux/LARIMO.so \
         lib/lv2/LARIMO.lv2/libLARIMO.so lib/lv2/LARIMO.lv2/manifest.ttl; do
    [ -f "$root/$f" ] || fail "missing $f"
done
[ -x "$root/bin/larimo" ] && [ -x "$root/bin/larimo-app" ] || fail "the programs are not executable"

desktop-file-validate "$root/share/applications/audio.kestro.Larimo.desktop"
grep -qx 'Exec=/usr/bin/larimo-app %F' "$root/share/applications/audio.kestro.Larimo.desktop" \
    || fail "the menu entry does not start the installed application"

[ "$("$root/bin/larimo" --version)" = "1.0.0" ] || fail "the installed tool does not run"
# Outputs are read whole before they are searched: `grep -q` stops at its
# match, and a writer still going then dies of SIGPIPE, which pipefail counts.
plugins="$(LV2_PATH="$root/lib/lv2" lv2ls)"
grep -qx 'https://kestro.audio/plugins/larimo' <<<"$plugins" || fail "lv2ls does not list the plug-in"
info="$(LV2_PATH="$root/lib/lv2" lv2info https://kestro.audio/plugins/larimo)"
grep -q 'Author Email: *mailto:support@kestro.audio$' <<<"$info" \
    || fail "the author's address is not a mailto: address"

# Each choice parameter's scale points are its plain values 0, 1, 2, which
# its range (0..2) and default hold.
ttl="$root/lib/lv2/LARIMO.lv2/dsp.ttl"
for param in target oversampling; do
    points="$(awk -v p="plug:$param" '$1 == p { on = 1 } on && /^$/ { exit } on && /rdf:value/ { printf "%s", $2 }' "$ttl")"
    [ "$points" = "012" ] || fail "$param's scale points are $points, not 0 1 2"
    maximum="$(awk -v p="plug:$param" '$1 == p { on = 1 } on && /^$/ { exit } on && /lv2:maximum/ { print $2 }' "$ttl")"
    [ "$maximum" = "2" ] || fail "$param's range does not end at 2"
done
LARIMO_INSTALLED_LIB="$root/lib" "$tests" --gtest_filter='PluginHost.*' >"$dest/host.log" 2>&1 \
    || { cat "$dest/host.log" >&2; fail "the installed bundles do not load"; }
echo "ok: installed into $root"
