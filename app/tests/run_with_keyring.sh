#!/usr/bin/env bash
# Runs a test inside a private D-Bus session with an unlocked keyring.
set -euo pipefail
exec dbus-run-session -- bash -c '
  export NR_KEYRING_MODE=keyring
  eval "$(printf "test\n" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  sleep 0.2
  exec "$@"' run "$@"
