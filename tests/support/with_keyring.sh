#!/usr/bin/env bash
# Runs a command against a private keychain: its own D-Bus session, its own HOME and XDG dirs,
# and a gnome-keyring whose "login" collection is made and unlocked without a prompt. Nothing
# reaches the user's real keyring or session bus, and nothing is left running afterwards.
#
#   with_keyring.sh [--locked | --no-service] command args...
#
#   (default)     an unlocked keyring, ready once org.freedesktop.secrets has an owner
#   --locked      the same keyring, locked again before the command runs (no prompter can show)
#   --no-service  a session bus that offers no secret service at all (nothing to activate)
#
# The command finds the mode in TOLVARINE_TEST_KEYRING ("unlocked", "locked", "absent"); tests
# that write to a keychain refuse to run without it. A test binary asked only to list its tests
# runs as it is, so discovery stays cheap.
set -euo pipefail

mode=unlocked
case "${1:-}" in
  --locked) mode=locked; shift ;;
  --no-service) mode=absent; shift ;;
  --inner) ;;  # handled below
esac

if [ "${1:-}" = "--inner" ]; then
  shift
  mode=$1; shift
  if [ "$mode" != absent ]; then
    printf 'tolvarine-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    owned=no
    for _ in $(seq 1 200); do
      if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
          grep -q 'boolean true'; then
        owned=yes
        break
      fi
      sleep 0.05
    done
    if [ "$owned" != yes ]; then
      echo "with_keyring: the secret service did not come up" >&2
      exit 125
    fi
    if [ "$mode" = locked ]; then
      dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.Lock \
        array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
    fi
  fi
  exec "$@"
fi

if [ $# -eq 0 ]; then
  echo "usage: with_keyring.sh [--locked | --no-service] command args..." >&2
  exit 2
fi

for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_keyring: $tool is not installed (scripts/deps.sh installs it)" >&2
    exit 125
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tvr-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home/.config" "$scratch/home/.local/share" "$scratch/home/.cache" "$scratch/run"
chmod 700 "$scratch/run"

bus_args=()
if [ "$mode" = absent ]; then
  # A session bus with no service directories: asking for the secret service cannot start one.
  cat >"$scratch/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch/run</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  bus_args=(--config-file="$scratch/bus.conf")
fi

# No display: a keyring that wants a password must fail at once, never prompt on the desktop.
# `set +e` keeps the command's own status, which the caller reads.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/home/.config" \
  XDG_DATA_HOME="$scratch/home/.local/share" XDG_CACHE_HOME="$scratch/home/.cache" \
  TOLVARINE_TEST_KEYRING="$mode" dbus-run-session "${bus_args[@]}" -- "$0" --inner "$mode" "$@"
status=$?
set -e
exit $status
