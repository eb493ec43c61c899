#!/usr/bin/env bash
# The plug-in in Ardour 7 run headless (ardour7-lua and ardour7-export on the
# "None (Dummy)" backend: no display, no audio device), as LV2 and, when its
# bundle is given, as VST3. A track plays a speech clip through the plug-in set off its defaults
# (target "0 dB", de-esser on); the session is saved, exported through the
# master bus and reloaded. Checks: Ardour sees the plug-in's latency and
# compensates it (the export lines up with the source to the sample: the
# cross-correlation peaks at lag 0), the export's true peak obeys the chosen
# ceiling, and the settings come back on reload.
# Usage: ardour_host.sh LV2_BUNDLE_FOLDER [VST3_BUNDLE_FOLDER]
# Run by the test suite (Plugin.InArdour, label system). Debian's Ardour 7.3
# tools fail by themselves now and then, also without the plug-in: about one
# ardour7-export in five aborts on a corrupted heap as the export starts (or
# hangs there), and ardour7-lua has aborted the same way closing a session
# after exporting through Ardour's own ARDOUR.SimpleExport, which is no way
# round it. Each Ardour step is therefore run again when, and only when, its
# tool crashed or hung: killed by a signal, out of its time, or for the export
# a failed exit that wrote no file. Up to five attempts a step (a crash costs a
# second or two), 30 s an attempt and 240 s for all the steps together. A tool
# that exits with an error of its own (a failed assertion in a script) and
# every check on what the tools produced fail the test at once. Each retry is
# reported on stderr and counted in the last line.
set -euo pipefail
lv2_bundle="$(realpath "$1")"
vst3_bundle="$(realpath "${2:-$1}")"
source "$(dirname "${BASH_SOURCE[0]}")/servers.sh"
log="$work/ardour.log"
fail() { echo "FAIL: $*" >&2; tail -n 30 "$log" >&2 || true; exit 1; }

# Ardour's configuration, caches and plug-in folders all inside the work folder.
mkdir -p "$work/home" "$work/config/ardour7" "$work/cache" "$work/lv2" "$work/vst3"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
# lilv and Ardour's VST3 search see only the bundles under test.
export LV2_PATH="$work/lv2"
ln -s "$lv2_bundle" "$work/lv2/"
ln -s "$vst3_bundle" "$work/vst3/"
# JUCE connects to ":0.0" when DISPLAY is unset, and Xlib ends the host when
# that server goes away: name a display that does not exist.
export DISPLAY=:31999
# Ardour 7.3 hides its dummy backend unless told otherwise.
cat >"$work/config/ardour7/config" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="plugin-path-vst3" value="$work/vst3"/>
  </Config>
</Ardour>
EOF
# ardour OUTPUT FRESH TOOL ARGS...: runs one of Ardour's tools with a time
# limit, and again when it crashed or hung by itself. What it prints goes to
# $work/step.log, its messages apart to $work/step.err (a message can land in
# the middle of a printed line), both to the log. OUTPUT names the file the
# tool writes ("" for none): a failed exit without it counts as a crash.
# FRESH is removed before each attempt ("" for nothing), so that a retry
# starts afresh.
max_attempts=5 attempt_seconds=30 deadline=$((SECONDS + ${ARDOUR_HOST_SECONDS:-240}))
retries=0
ardour() {
    local output="$1" fresh="$2" attempt rc limit what
    shift 2
    for attempt in $(seq "$max_attempts"); do
        limit=$((deadline - SECONDS))
        [ "$limit" -le "$attempt_seconds" ] || limit=$attempt_seconds
        [ "$limit" -gt 0 ] || fail "$1: no time left after $retries retries"
        [ -z "$fresh" ] || rm -rf "$fresh"
        rc=0
        # On a fatal error Ardour's tools can hang instead of exiting; one
        # that ignores the terminate signal is killed 10 s later.
        timeout -k 10 "$limit" "$@" >"$work/step.log" 2>"$work/step.err" || rc=$?
        cat "$work/step.log" "$work/step.err" >>"$log"
        [ "$rc" -ne 0 ] || return 0
        if [ "$rc" -eq 124 ]; then
            what="hung ($limit s)"
        elif [ "$rc" -gt 128 ]; then
            what="was killed by signal $((rc - 128))"
        elif [ -n "$output" ] && [ ! -s "$output" ]; then
            what="exited with $rc without output"
        else
            fail "$1 exited with $rc"
        fi
        if [ "$attempt" -lt "$max_attempts" ]; then
            echo "retry: $1 $what (attempt $attempt of $max_attempts; its last words: $(cat "$work/step.log" "$work/step.err" | tail -n 1))" >&2
            retries=$((retries + 1))
        fi
    done
    fail "$1 $what, $max_attempts attempts"
}

# Five seconds of speech at 48 kHz, stereo, with half a second of silence around.
espeak-ng -s 150 -w "$work/voice.wav" "Welcome back to the show. Today we talk about recording voices at home."
sox "$work/voice.wav" -r 48000 -c 2 -b 16 "$work/talk.wav" norm -6 pad 0.5 0.5
samples="$(soxi -s "$work/talk.wav")"

# The headless tools read only the scanner's cache: scan the bundle at the path
# Ardour will find it under, and take the VST3 class ID from the cache.
vst3_uid=""
if [ -n "${2:-}" ]; then
    LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 60 /usr/lib/ardour7/ardour-vst3-scanner -q "$work/vst3/$(basename "$vst3_bundle")" \
        >>"$log" 2>&1 || fail "ardour-vst3-scanner"
    vst3_uid="$(grep -ho 'VST3Info uid="[0-9A-F]*"' "$work"/cache/ardour7/vst/*.v3i | head -n 1 | cut -d'"' -f2)"
    [ -n "$vst3_uid" ] || fail "no VST3 class in the scanner's cache"
fi

# -- The Lua side -----------------------------------------------------------
# Create: a stereo track, the plug-in first on it, target "0 dB" (index 0) and
# the de-esser on; LV2 shows the plug-in's lv2:Parameters as property controls
# (Ardour sends them as patch:Set, delivered on the next cycles), VST3 as
# normalised parameters.
cat >"$work/create.lua" <<'EOF'
local dir, format, id = os.getenv("SESSION_DIR"), os.getenv("FORMAT"), os.getenv("PLUGIN_ID")
AudioEngine:set_backend("None (Dummy)", "", "")
assert(create_session(dir, "larimo", 48000), "cannot create the session")
local track = Session:new_audio_track(2, 2, nil, 1, "Speech", -1, ARDOUR.TrackMode.Normal, true):front()
local kind = format == "vst3" and ARDOUR.PluginType.VST3 or ARDOUR.PluginType.LV2
local proc = ARDOUR.LuaAPI.new_plugin(Session, id, kind, "")
assert(not proc:isnil(), "Ardour does not find the plug-in " .. id)
assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "cannot add the plug-in")
-- The two choices as Ardour's generic controls see them: range, default, steps.
local auto = proc:to_insert():to_automatable()
for p in auto:all_automatable_params():iter() do
  local ac = auto:automation_control(p, false)
  local d = ac:desc()
  local name = ac:name():gsub("^property%-https://kestro.audio/plugins/larimo:", "")
  if name == "target" or name == "oversampling" or name == "Target Output Level" or name == "Quality" then
    print(string.format("choice %s %g %g %g %d", name:gsub(" ", "_"), d.lower, d.upper, d.normal, d.rangesteps))
  end
end
if format == "vst3" then
  local plug = proc:to_insert():plugin(0)
  for i = 0, plug:parameter_count() - 1 do
    local label = plug:parameter_label(i)
    if label == "Target Output Level" then assert(ARDOUR.LuaAPI.set_processor_param(proc, i, 0)) end
    if label == "De-esser" then assert(ARDOUR.LuaAPI.set_processor_param(proc, i, 1)) end
  end
else
  local auto = proc:to_insert():to_automatable()
  for p in auto:all_automatable_params():iter() do
    local ac = auto:automation_control(p, false)
    if ac:name():find(":target$") then ac:set_value(0, PBD.GroupControlDisposition.NoGroup) end
    if ac:name():find(":deEss$") then ac:set_value(1, PBD.GroupControlDisposition.NoGroup) end
  end
end
ARDOUR.LuaAPI.usleep(500000)
print("latency " .. proc:to_latent():effective_latency())
Session:save_state("", false, false, false, false, false)
close_session()
EOF

# Reload: the plug-in, its latency and its setting as the session brings them
# back. Ardour does not read LV2 properties back from a plug-in, so the LV2
# setting is read from the state the plug-in writes when the reloaded session
# is saved again (JUCE's "<size>.<base64>" form, 6 bits a character, low first).
cat >"$work/reload.lua" <<'EOF'
local dir, format = os.getenv("SESSION_DIR"), os.getenv("FORMAT")
AudioEngine:set_backend("None (Dummy)", "", "")
assert(load_session(dir, "larimo"), "cannot load the session")
local track = Session:route_by_name("Speech")
assert(not track:isnil(), "no Speech track")
local proc = track:nth_plugin(0)
assert(not proc:isnil(), "no plug-in on the track")
print("plugin " .. proc:display_name())
print("regions " .. track:to_track():playlist():region_list():size())
ARDOUR.LuaAPI.usleep(500000)
print("latency " .. proc:to_latent():effective_latency())
-- Two seconds of playback from the start: the plug-in's slowest cycle (its
-- first ones included) against the cycle's duration, in microseconds.
Session:request_locate(0, false, ARDOUR.LocateTransportDisposition.MustRoll, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(2000000)
local _, stats = proc:to_insert():get_stats(0, 0, 0, 0)
print(string.format("dsp %d %d %d", stats[2], math.floor(stats[3]), math.floor(1e6 * Session:get_block_size() / Session:nominal_sample_rate())))
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
if format == "vst3" then
  local plug = proc:to_insert():plugin(0)
  for i = 0, plug:parameter_count() - 1 do
    local label = plug:parameter_label(i)
    if label == "Target Output Level" then print("target " .. ARDOUR.LuaAPI.get_processor_param(proc, i, true)) end
    if label == "De-esser" then print("deEss " .. ARDOUR.LuaAPI.get_processor_param(proc, i, true)) end
  end
else
  Session:save_state("reloaded", false, false, false, false, false)
  local last
  for i = 1, 99 do
    local p = string.format("%s/plugins/%s/state%d/state.ttl", dir, proc:to_stateful():id():to_s(), i)
    local f = io.open(p)
    if f then f:close(); last = p end
  end
  local f = assert(io.open(last)); local ttl = f:read("a"); f:close()
  local size, data = ttl:match('StateString> "(%d+)%.([^"]*)"')
  local abc = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
  local bytes, acc, bits = {}, 0, 0
  for ch in data:gmatch(".") do
    acc = acc | ((abc:find(ch, 1, true) - 1) << bits); bits = bits + 6
    while bits >= 8 do bytes[#bytes + 1] = string.char(acc & 255); acc = acc >> 8; bits = bits - 8 end
  end
  local xml = table.concat(bytes):sub(1, tonumber(size))
  for k, v in xml:gmatch('PARAM id="(%w+)" value="([^"]*)"') do print(k .. " " .. v) end
end
close_session()
EOF

# Cross-correlation of two mono float files (source window A, export window B
# with MARGIN more samples each side): the lag of the peak, parabolic sub-sample
# estimate and normalised peak value. Positive: the export is late.
cat >"$work/xcorr.lua" <<'EOF'
local function read(path)
  local f = assert(io.open(path, "rb")); local s = f:read("a"); f:close()
  local t = {}
  for i = 1, #s // 4 do t[i] = string.unpack("<f", s, 4 * i - 3) end
  return t
end
local a, b, m = read(os.getenv("XA")), read(os.getenv("XB")), tonumber(os.getenv("MARGIN"))
local r, bl, ea, eb = {}, 0, 0, 0
for lag = -m, m do
  local s = 0
  for i = 1, #a do s = s + a[i] * b[i + m + lag] end
  r[lag] = s
end
for lag = -m, m do if r[lag] > r[bl] then bl = lag end end
for i = 1, #a do ea = ea + a[i] * a[i]; eb = eb + b[i + m + bl] * b[i + m + bl] end
local frac = 0
if bl > -m and bl < m then
  local y0, y1, y2 = r[bl - 1], r[bl], r[bl + 1]
  frac = 0.5 * (y0 - y2) / (y0 - 2 * y1 + y2)
end
print(string.format("lag %d %.3f %.4f", bl, bl + frac, r[bl] / math.sqrt(ea * eb)))
EOF

# -- Per format ---------------------------------------------------------------
run_format() {
    local format="$1" id="$2" sess="$work/sessions/$1/larimo"
    local t0=$SECONDS
    mkdir -p "$work/sessions/$format"
    SESSION_DIR="$sess" FORMAT="$format" PLUGIN_ID="$id" ardour "" "$sess" ardour7-lua "$work/create.lua"
    local created latency
    created="$(cat "$work/step.log")"
    latency="$(grep '^latency ' <<<"$created" | tail -n 1 | cut -d' ' -f2)"
    # LV2: each choice's true range 0..2 and default (-3 dB, Ultra), every
    # value reachable; VST3: normalised with three steps.
    if [ "$format" = lv2 ]; then
        grep -qx 'choice target 0 2 1 0' <<<"$created" && grep -qx 'choice oversampling 0 2 2 0' <<<"$created" \
            || fail "lv2: Ardour sees the choices as $(grep '^choice' <<<"$created" | tr '\n' ';')"
    else
        grep -qx 'choice Target_Output_Level 0 1 0.5 3' <<<"$created" && grep -qx 'choice Quality 0 1 1 3' <<<"$created" \
            || fail "vst3: Ardour sees the choices as $(grep '^choice' <<<"$created" | tr '\n' ';')"
    fi
    [ "${latency:-0}" -gt 0 ] || fail "$format: Ardour sees no latency"

    # No Lua call imports audio without the editor: place the clip in the
    # session's folder and write its two sources, a region on the track's
    # playlist and the session range into the saved session.
    local audio sc sc_len
    audio="$(echo "$sess"/interchange/*/audiofiles)"
    cp "$work/talk.wav" "$audio/talk.wav"
    sc="$(grep -o 'superclocks-per-second="[0-9]*"' "$sess/larimo.ardour" | cut -d'"' -f2)"
    sc_len=$(( samples * sc / 48000 ))
    sed -i \
        -e "s|<Sources/>|<Sources><Source name=\"talk.wav\" type=\"audio\" flags=\"\" id=\"900001\" captured-for=\"\" take-id=\"\" channel=\"0\" origin=\"\"/><Source name=\"talk.wav\" type=\"audio\" flags=\"\" id=\"900002\" captured-for=\"\" take-id=\"\" channel=\"1\" origin=\"\"/></Sources>|" \
        -e "s|<Locations/>|<Locations><Location id=\"900003\" name=\"session\" start=\"a0\" end=\"a$sc_len\" flags=\"IsSessionRange\" locked=\"0\" timestamp=\"0\" cue=\"0\"/></Locations>|" \
        -e "s|\(<Playlist [^>]*name=\"Speech\"[^>]*\)/>|\1><Region name=\"talk\" muted=\"0\" opaque=\"1\" locked=\"0\" whole-file=\"0\" start=\"a0\" length=\"a$sc_len@a0\" position=\"a0\" layering-index=\"0\" id=\"900004\" type=\"audio\" scale-amplitude=\"1\" channels=\"2\" source-0=\"900001\" source-1=\"900002\" master-source-0=\"900001\" master-source-1=\"900002\"/></Playlist>|" \
        "$sess/larimo.ardour"
    grep -q 'id="900004"' "$sess/larimo.ardour" || fail "$format: could not place the clip in the session"
    local t1=$SECONDS

    ardour "$work/$format.wav" "$work/$format.wav" ardour7-export -b float -o "$work/$format.wav" "$sess" larimo
    [ -s "$work/$format.wav" ] || fail "$format: no export"
    local length
    length="$(soxi -V1 -s "$work/$format.wav")"
    [ "$length" -eq "$samples" ] || fail "$format: export is $length samples, not $samples"
    local stats peak rms
    stats="$(sox -V1 "$work/$format.wav" -n stats 2>&1)"
    peak="$(echo "$stats" | awk '/^Pk lev dB/ { print $4 }')"
    rms="$(echo "$stats" | awk '/^RMS lev dB/ { print $4 }')"
    # Target "0 dB" keeps true peaks under -0.3 dBFS; the default "-3 dB" would keep them under -3.
    awk -v p="$peak" -v r="$rms" 'BEGIN { exit !(p <= -0.3 && p > -3 && r > -40) }' \
        || fail "$format: export peak $peak dBFS, RMS $rms dBFS; expected a peak in (-3, -0.3]"
    # Latency compensated: the export lines up with the source (2 s from 1 s in).
    sox "$work/talk.wav" -t f32 "$work/a.f32" remix 1 trim 48000s 96000s
    sox -V1 "$work/$format.wav" -t f32 "$work/b.f32" remix 1 trim 47936s 96128s
    local xc lag
    XA="$work/a.f32" XB="$work/b.f32" MARGIN=64 ardour "" "" ardour7-lua "$work/xcorr.lua"
    xc="$(grep '^lag ' "$work/step.log" || true)"
    lag="$(echo "$xc" | cut -d' ' -f2)"
    [ "$lag" = 0 ] || fail "$format: the export is $lag samples off the source ($xc)"
    # True peak (ffmpeg's BS.1770 meter) under the "0 dB" target's -0.3 dBTP ceiling.
    local truepeak
    truepeak="$(ffmpeg -nostats -hide_banner -i "$work/$format.wav" -af ebur128=peak=true -f null - 2>&1 \
        | awk '/True peak:/ { on = 1 } on && /Peak:/ { print $2; exit }')"
    awk -v t="$truepeak" 'BEGIN { exit !(t != "" && t <= -0.28) }' || fail "$format: true peak $truepeak dBTP over the -0.3 dBTP ceiling"
    local t2=$SECONDS

    SESSION_DIR="$sess" FORMAT="$format" ardour "" "" ardour7-lua "$work/reload.lua"
    local reloaded
    reloaded="$(cat "$work/step.log")"
    grep -q '^regions 1$' <<<"$reloaded" || fail "$format: the reloaded track has no clip"
    grep -q "^latency $latency\$" <<<"$reloaded" || fail "$format: latency changed on reload"
    # No cycle, the first ones included, anywhere near a dropout: the slowest
    # under two cycles' time even on a busy test machine (a real-time host
    # gives it one; a steady cycle takes a few per cent).
    local dsp
    dsp="$(grep '^dsp ' <<<"$reloaded")"
    read -r _ dsp_max dsp_mean cycle <<<"$dsp"
    [ -n "$cycle" ] && [ "$dsp_max" -lt $((2 * cycle)) ] || fail "$format: a cycle took $dsp_max us of $cycle ($dsp)"
    grep -Eq '^target 0(\.0*)?$' <<<"$reloaded" || fail "$format: target not restored"
    grep -Eq '^deEss 1(\.0*)?$' <<<"$reloaded" || fail "$format: de-esser not restored"
    echo "ok $format: latency $latency samples, export peak $peak dBFS, true peak $truepeak dBTP, RMS $rms dBFS, ${xc}, slowest cycle $dsp_max us (mean $dsp_mean) of $cycle; times create ${t0}->${t1}s export ->${t2}s reload ->${SECONDS}s"
}

run_format lv2 https://kestro.audio/plugins/larimo
[ -z "$vst3_uid" ] || run_format vst3 "$vst3_uid"
echo "ok: $retries retries of a crashed or hung Ardour tool"
