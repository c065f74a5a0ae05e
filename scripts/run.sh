#!/usr/bin/env bash
# README command 1: installs what is missing, builds the plug-in against the
# Qt of the installed OBS, installs it for the current user and runs OBS.
# With a desktop display OBS opens normally. Without one, OBS runs headless
# in a private network namespace with a small demo scene collection, and a
# short tablet session is played against it with curl.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
port=4456

say() { printf '\n== %s\n' "$*"; }
fail() { printf 'run.sh: %s\n' "$*" >&2; exit 1; }

# Pretty-prints JSON from stdin; with member names, only those members.
show_json() {
  python3 -c '
import json, sys
data = json.load(sys.stdin)
keys = sys.argv[1:]
if keys:
    data = {k: data[k] for k in keys if k in data}
print(json.dumps(data, indent=2, ensure_ascii=False))
' "$@"
}

# What the headless demo leaves behind when it ends, however it ends.
home="" obs_pid="" xvfb_pid="" events_pid=""
cleanup() {
  [ -z "$events_pid" ] || kill "$events_pid" 2>/dev/null || true
  if [ -n "$obs_pid" ] && kill -0 "$obs_pid" 2>/dev/null; then kill -KILL "$obs_pid"; fi
  [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null || true; }
  [ -z "$home" ] || rm -rf "$home"
}

# The headless demo, run by the second half of this script inside the
# namespace: $1 the plug-in, $2 the test helper module that turns SIGINT
# into a clean close of OBS's main window (OBS 29's own SIGINT handling can
# deadlock).
demo() {
  local plugin=$1 helper=$2
  home=$(mktemp -d /tmp/tavren-demo.XXXXXX)
  trap cleanup EXIT

  local config=$home/.config/obs-studio
  mkdir -p "$config/basic/profiles/Demo" "$config/basic/scenes" "$home/recordings"
  mkdir -m 700 "$home/run"
  for module in "$plugin" "$helper"; do
    local name
    name=$(basename "$module" .so)
    install -D -m 644 "$module" "$config/plugins/$name/bin/64bit/$name.so"
  done
  cat > "$config/global.ini" <<EOF
[General]
FirstRun=true
LastVersion=486539266
ConfirmOnExit=false
EnableAutoUpdates=false

[Basic]
Profile=Tavren Demo
ProfileDir=Demo
SceneCollection=Tavren Demo
SceneCollectionFile=Demo

[BasicWindow]
SysTrayEnabled=false

[OBSWebSocket]
FirstLoad=false
ServerEnabled=false
EOF
  cat > "$config/basic/profiles/Demo/basic.ini" <<EOF
[General]
Name=Tavren Demo

[Video]
BaseCX=640
BaseCY=360
OutputCX=640
OutputCY=360
FPSType=0
FPSCommon=30

[Output]
Mode=Simple

[SimpleOutput]
FilePath=$home/recordings
RecFormat=mkv
RecEncoder=x264
Preset=ultrafast
EOF
  python3 - "$config/basic/scenes/Demo.json" <<'EOF'
import json, sys

def source(kind, name, settings):
    return {"id": kind, "versioned_id": kind, "name": name, "settings": settings}

def scene(name, items):
    listed = [{"name": item, "id": i + 1, "visible": True, "pos": {"x": 0, "y": 0},
               "scale": {"x": 1, "y": 1}, "align": 5} for i, item in enumerate(items)]
    return source("scene", name, {"items": listed, "id_counter": len(items)})

def color(name, abgr):
    return source("color_source_v3", name, {"color": abgr, "width": 640, "height": 360})

def text(name, words):
    return source("text_ft2_source_v2", name, {
        "text": words, "font": {"face": "DejaVu Sans", "style": "Book", "size": 48, "flags": 0}})

scenes = ["Camera", "Slides", "Break"]
json.dump({
    "name": "Tavren Demo",
    "current_scene": "Camera",
    "current_program_scene": "Camera",
    "scene_order": [{"name": s} for s in scenes],
    "sources": [
        color("Studio backdrop", 0xFF804020), text("Presenter", "Camera 1"),
        color("Slide background", 0xFFF0F0F0), text("Slide title", "Tavren demo"),
        color("Break screen", 0xFF2060A0),
        scene("Camera", ["Studio backdrop", "Presenter"]),
        scene("Slides", ["Slide background", "Slide title"]),
        scene("Break", ["Break screen"]),
    ],
}, open(sys.argv[1], "w"), indent=1)
EOF

  say "Starting Xvfb and OBS (HOME $home)"
  local fifo=$home/display
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" 2>"$home/xvfb.log" &
  xvfb_pid=$!
  local display
  read -r display < "$fifo" || fail "Xvfb did not start: $(cat "$home/xvfb.log")"
  env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 DISPLAY=":$display" XDG_RUNTIME_DIR="$home/run" \
    obs --multi --disable-missing-files-check --collection "Tavren Demo" --profile "Tavren Demo" \
    > "$home/obs.log" 2>&1 &
  obs_pid=$!
  local started=$SECONDS
  until curl -sf --max-time 2 "http://127.0.0.1:$port/health" > "$home/health.json"; do
    kill -0 "$obs_pid" 2>/dev/null || { tail -n 30 "$home/obs.log"; fail "OBS ended during start-up"; }
    [ $((SECONDS - started)) -lt 60 ] || { tail -n 30 "$home/obs.log"; fail "the plug-in did not answer within 60 s"; }
    sleep 0.2
  done
  grep -h '\[Tavren\]' "$home/obs.log" || true

  say "Tablet: GET /health"
  show_json < "$home/health.json"

  say "Tablet: GET /state (main members)"
  # The first refresh may come before OBS has loaded the scene collection.
  started=$SECONDS
  until curl -sf --max-time 5 "http://127.0.0.1:$port/state" > "$home/state.json" &&
        grep -q '"programScene": *"[^"]' "$home/state.json"; do
    [ $((SECONDS - started)) -lt 10 ] || { cat "$home/state.json"; fail "the state names no program scene"; }
    sleep 0.2
  done
  show_json obsConnected studioMode programScene previewScene scenes < "$home/state.json"
  local target
  target=$(python3 -c '
import json, sys
state = json.load(open(sys.argv[1]))
print(next((s for s in state["scenes"] if s != state["programScene"]), ""))
' "$home/state.json")
  [ -n "$target" ] || fail "the state names no second scene to switch to"

  say "Tablet: GET /events in the background"
  curl -sN "http://127.0.0.1:$port/events" > "$home/events.txt" &
  events_pid=$!
  started=$SECONDS
  until grep -q '^event: state' "$home/events.txt"; do
    [ $((SECONDS - started)) -lt 10 ] || fail "no state event on the stream"
    sleep 0.1
  done
  echo "event stream open"

  say "Tablet: POST /command (program scene \"$target\")"
  local command
  command=$(python3 -c 'import json, sys; print(json.dumps({"action": "scene", "name": sys.argv[1], "direct": True}))' "$target")
  echo "$command"
  curl -s --max-time 10 -H 'Content-Type: application/json' -d "$command" \
    "http://127.0.0.1:$port/command" | show_json

  say "Event stream: the state with the new program scene"
  local found=""
  started=$SECONDS
  while [ -z "$found" ] && [ $((SECONDS - started)) -lt 10 ]; do
    found=$(python3 -c '
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
for name, data in zip(lines, lines[1:]):
    if name == "event: state" and data.startswith("data: "):
        state = json.loads(data[6:])
        if state.get("programScene") == sys.argv[2]:
            keys = ["obsConnected", "studioMode", "programScene", "previewScene"]
            print(json.dumps({k: state[k] for k in keys if k in state}, indent=2))
            break
' "$home/events.txt" "$target" 2>/dev/null || true)
    [ -n "$found" ] || sleep 0.1
  done
  [ -n "$found" ] || fail "the event stream carried no state with programScene \"$target\""
  echo "event: state"
  echo "$found"
  echo "($(grep -c '^event: state' "$home/events.txt") state and $(grep -c '^event: meters' "$home/events.txt") meters events received)"

  say "Stopping OBS"
  kill -INT "$obs_pid"
  local waited=0
  while kill -0 "$obs_pid" 2>/dev/null && [ $waited -lt 150 ]; do sleep 0.1; waited=$((waited + 1)); done
  if kill -0 "$obs_pid" 2>/dev/null; then
    kill -KILL "$obs_pid"
    fail "OBS did not close within 15 s and was killed"
  fi
  local status=0
  wait "$obs_pid" || status=$?
  obs_pid=""
  [ "$status" = 0 ] || { tail -n 30 "$home/obs.log"; fail "OBS ended with status $status"; }
  echo "OBS closed cleanly"
}

if [ "${1:-}" = --headless-demo ]; then
  demo "$2" "$3"
  exit 0
fi

cd "$root"
say "Installing packages"
bash scripts/install-deps.sh

say "Building (build/run)"
# TAVREN_QT stays unset, so the build follows the Qt of the installed OBS.
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build/run -j"$(nproc)" --target tavren-obs tavren-test-helper
plugin=$root/build/run/plugin/tavren-obs.so
helper=$root/build/run/tests/e2e/support/tavren-test-helper.so

installed=$HOME/.config/obs-studio/plugins/tavren-obs/bin/64bit/tavren-obs.so
install -D -m 644 "$plugin" "$installed"
echo "installed $installed"

if [ -n "${DISPLAY:-}" ]; then
  say "Starting OBS on $DISPLAY"
  exec obs
fi

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
$sudo "$here/netns-run" bash "$here/run.sh" --headless-demo "$plugin" "$helper"
