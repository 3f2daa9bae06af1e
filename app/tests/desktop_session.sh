#!/usr/bin/env bash
# Runs a command inside a small desktop of its own: an X server (Xvfb), an
# XEmbed system tray (trayer), a notification server and a PulseAudio server
# with a virtual microphone as the default source. Meant to run under
# dbus-run-session, which gives it a private session bus. Everything started
# here is stopped here, by process id.
set -uo pipefail

pids=()
runtime=$(mktemp -d)
chmod 700 "$runtime"
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$runtime"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number once it accepts clients.
# Servers started at the same moment by other tests can race for a number,
# so a server that gives up is replaced.
mkfifo "$runtime/display"
exec {displayfd}<>"$runtime/display"
display=""
for attempt in 1 2 3; do
  Xvfb -displayfd "$displayfd" -screen 0 1024x600x24 -nolisten tcp >"$runtime/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do
    if read -r -t 0.1 -u "$displayfd" display && [ -n "$display" ]; then break; fi
    kill -0 "$xvfb" 2>/dev/null || break
  done
  if [ -n "$display" ]; then pids+=("$xvfb"); break; fi
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
done
[ -n "$display" ] || { echo "desktop_session: Xvfb did not start:" >&2; cat "$runtime/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

trayer --edge top --align right --widthtype pixel --width 120 --height 28 --transparent false >/dev/null 2>&1 &
pids+=($!)

# No accessibility bus: GTK would start one on the session bus and leave it behind.
NO_AT_BRIDGE=1 /usr/lib/notification-daemon/notification-daemon --replace >/dev/null 2>&1 &
pids+=($!)

export XDG_RUNTIME_DIR="$runtime"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
  --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=vmic_sink rate=48000 channels=1 norewinds=1" \
  --load="module-remap-source master=vmic_sink.monitor source_name=vmic" \
  --load=module-always-sink >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-source vmic >/dev/null 2>&1

# The notification server is ready once it owns its name (the tray is awaited by the tests).
for _ in $(seq 50); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.Notifications 2>/dev/null | grep -q true && break
  sleep 0.1
done

"$@"
