#!/usr/bin/env bash
# Orvane's idle cost: the processor time Orvane itself uses over 10 seconds
# while the engine is idle and the menu is closed, on a virtual desktop with a
# system tray (the 50 ms refresh runs throughout). Goal: under 1% of one core.
#
#   app/bench/idle_cpu.sh [BUILD_DIR]        (default: build)
#
# The engine is a stand-in that prints its ready line and waits, so that only
# Orvane is measured.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${1:-}" != "--inside" ]; then
  build=$(cd "${1:-$root/build}" && pwd)
  [ -x "$build/app/Orvane" ] || { echo "idle_cpu: build Orvane first ($build/app/Orvane)" >&2; exit 1; }
  exec dbus-run-session -- "$root/app/tests/desktop_session.sh" "$0" --inside "$build" 2>/dev/null
fi
build=$2
seconds=10

work=$(mktemp -d)
orvane_pid=""
cleanup() {
  if [ -n "$orvane_pid" ]; then kill -TERM "$orvane_pid" 2>/dev/null || true; wait "$orvane_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Orvane runs the "quibbit" beside its own executable: a copy of Orvane in a
# directory of its own, with the stand-in engine beside it.
mkdir -p "$work/bin" "$work/home/.local/share/quibbit/weights/whisper-large-v3"
cp "$build/app/Orvane" "$work/bin/Orvane"
cat > "$work/bin/quibbit" <<'ENGINE'
#!/bin/sh
echo "[quibbit] Ready. Hold Right Command to record, release to transcribe."
exec sleep 100000
ENGINE
chmod +x "$work/bin/quibbit"
touch "$work/home/.local/share/quibbit/weights/whisper-large-v3/manifest.json"

HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" QT_QPA_PLATFORM=xcb "$work/bin/Orvane" >/dev/null 2>&1 &
orvane_pid=$!
sleep 3  # start-up: permission checks, tray icon, engine ready
if ! kill -0 "$orvane_pid" 2>/dev/null || [ -z "$(ps -o pid= --ppid "$orvane_pid")" ]; then
  echo "idle_cpu: Orvane did not start the engine; nothing to measure" >&2
  exit 1
fi

ticks() { awk '{ print $14 + $15 }' "/proc/$orvane_pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
start=$(date +%s.%N)
sleep "$seconds"
after=$(ticks)
end=$(date +%s.%N)

awk -v t=$((after - before)) -v hz="$hz" -v s="$start" -v e="$end" 'BEGIN {
  wall = e - s; cpu = t / hz
  printf "Orvane idle: %.3f s of CPU in %.1f s = %.2f%% of one core (goal: under 1%%)\n", cpu, wall, 100 * cpu / wall
  exit (100 * cpu / wall < 1.0) ? 0 : 1
}'
