#!/usr/bin/env bash
# Builds the updater and starts it.
#   run.sh                  the updater on this machine's USB devices and the configured web service
#   run.sh --demo           simulated units and a local web service: the whole flow, no hardware or account
#   run.sh --screenshot DIR the window walks the flow by itself and saves a picture of each page in DIR
set -euo pipefail
cd "$(dirname "$0")/.."
mode=run
case "${1:-}" in
  --demo) mode=demo; shift ;;
  --screenshot) mode=screenshot; shots=$(realpath -m "${2:?--screenshot needs a folder}"); shift 2 ;;
esac
bash scripts/install-deps.sh
# Configure once: the build runs CMake again by itself whenever a CMake file changes.
if [ ! -f build/Makefile ] && [ ! -f build/build.ninja ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# Only what this mode runs: the window walk, or the program and its plug-in
# (and the demo's archive maker).
case "$mode" in
  screenshot) targets=(UpdaterWindowTest nrqmlcontrols) ;;
  demo) targets=(norvaneupdater nrqmlcontrols make_demo_archive) ;;
  *) targets=(norvaneupdater nrqmlcontrols) ;;
esac
cmake --build build -j "$(nproc)" --target "${targets[@]}"
# The screens import the controls plug-in built into build/qml.
export QML2_IMPORT_PATH="$PWD/build/qml${QML2_IMPORT_PATH:+:$QML2_IMPORT_PATH}"
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
if [ "$mode" = screenshot ]; then
  mkdir -p "$shots"
  NR_SCREENSHOT_DIR="$shots" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x1024x24" build/app/tests/window/UpdaterWindowTest >"$shots/walk.log" 2>&1 \
    || { echo "The walk failed; see $shots/walk.log"; exit 1; }
  echo "Pictures of every page are in $shots"
  exit 0
fi
if [ "$mode" = demo ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display. Run the demo under a virtual X server:"
    echo "  xvfb-run -a -s '-screen 0 1280x1024x24' bash scripts/run.sh --demo"
    echo "or save a picture of each page instead: bash scripts/run.sh --screenshot shots"
    exit 1
  fi
  demo=$(mktemp -d /tmp/norvane-demo.XXXXXX)
  # Everything the demo starts carries this mark in its environment, and so do
  # the daemons its session bus starts on demand (accessibility): at the end
  # the demo stops exactly the processes that hold it.
  mark="NORVANE_DEMO_RUN=$demo"
  bus="unix:path=$demo/bus"
  marked() {
    env "$mark" HOME="$demo/home" XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data" \
      XDG_CACHE_HOME="$demo/cache" DBUS_SESSION_BUS_ADDRESS="$bus" "$@"
  }
  # The bus and the daemons it starts keep their sockets out of the user's own runtime folder.
  daemon() { marked XDG_RUNTIME_DIR="$demo/runtime" "$@"; }
  demo_processes() {
    local environ pid ppid found=" " grew=1 table
    for environ in /proc/[0-9]*/environ; do
      pid=${environ#/proc/}; pid=${pid%/environ}
      grep -qzxF "$mark" "$environ" 2>/dev/null && found+="$pid "
    done
    # And their descendants: the page engine's helpers write over what /proc shows of their environment.
    table=$(ps -eo pid=,ppid=)
    while [ "$grew" = 1 ]; do
      grew=0
      while read -r pid ppid; do
        case "$found" in *" $ppid "*) case "$found" in *" $pid "*) ;; *) found+="$pid "; grew=1 ;; esac ;; esac
      done <<<"$table"
    done
    echo $found
  }
  cleanup() {
    trap - INT TERM
    local pids pid left=
    # All at once, before a helper loses its parent and with it the trail to the mark.
    pids=$(demo_processes)
    [ -n "$pids" ] && kill $pids 2>/dev/null
    for _ in $(seq 30); do
      left=
      for pid in $pids $(demo_processes); do kill -0 "$pid" 2>/dev/null && left+=" $pid"; done
      [ -z "$left" ] && break
      sleep 0.1
    done
    [ -n "$left" ] && kill -KILL $left 2>/dev/null
    wait 2>/dev/null
    rm -rf "$demo"
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mkdir -p "$demo/home" "$demo/config" "$demo/data" "$demo/cache"
  mkdir -m 700 "$demo/runtime"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 app/demo/make_demo.py "$demo" "$port" build/app/make_demo_archive
  marked python3 webclient/tests/service/nr_webservice.py --port "$port" --dir "$demo/service" \
    --routes "$demo/routes.json" --no-control >"$demo/service.out" 2>"$demo/service.err" &
  # A session bus of its own with an unlocked keyring, so remembering the
  # password never meets a prompt for a new keyring.
  daemon dbus-daemon --session --nofork --nopidfile --address="$bus" >"$demo/bus.log" 2>&1 &
  for _ in $(seq 100); do [ -S "$demo/bus" ] && break; sleep 0.05; done
  [ -S "$demo/bus" ] || { echo "The demo's session bus did not start:"; cat "$demo/bus.log"; exit 1; }
  printf 'demo\n' | daemon gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$demo/keyring.log" 2>&1 &
  for _ in $(seq 100); do
    dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
    sleep 0.05
  done
  for _ in $(seq 100); do grep -q '"ca"' "$demo/service.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '"ca"' "$demo/service.out" || { echo "The local web service did not start:"; cat "$demo/service.err"; exit 1; }
  echo "Demo: simulated units from app/demo/scenario.json, web service on 127.0.0.1:$port."
  echo "Sign in with any name and password, or use Offline Mode with a local archive from $demo."
  # The demo's pages come from the local service, whose certificate only the demo's CA vouches for.
  # The page engine trusts the NSS database in $HOME/.pki/nssdb: the demo's home holds that CA
  # (the X authority file stays where it was).
  nssdb="$demo/home/.pki/nssdb"
  mkdir -p "$nssdb"
  certutil -d "sql:$nssdb" -N --empty-password
  certutil -d "sql:$nssdb" -A -t "C,," -n norvane-demo -i "$demo/service/ca.pem"
  if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then export XAUTHORITY="$HOME/.Xauthority"; fi
  marked NORVANE_CA_BUNDLE="$demo/service/ca.pem" NORVANE_SIMULATION="$PWD/app/demo/scenario.json" \
    build/app/norvaneupdater "$@" &
  wait $! || status=$?
  exit "${status:-0}"
fi
if [ -x build/app/norvaneupdater ]; then
  exec build/app/norvaneupdater "$@"
fi
echo "The updater program is not built yet; built these libraries:"
find build -maxdepth 3 -name 'lib*.a' -printf '  %P\n' | sort
