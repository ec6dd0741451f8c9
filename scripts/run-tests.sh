#!/usr/bin/env bash
# Runs the test suite inside its own D-Bus session with an unlocked
# gnome-keyring secret service and an Xvfb display, so the same command works
# on a developer's machine and in CI.
#   scripts/run-tests.sh [--bench] <build-folder> [ctest arguments...]
set -euo pipefail
mode=test
if [ "${1:-}" = "--bench" ]; then mode=bench; shift; fi
build=${1:-build}; shift || true
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${KORV_IN_TEST_SESSION:-}" ]; then
  export KORV_IN_TEST_SESSION=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" $([ $mode = bench ] && echo --bench) "$build" "$@"
fi

# Inside the session: start and unlock the keyring's secret service.
export KORV_KEYRING_HOME
KORV_KEYRING_HOME=$(mktemp -d)
export XDG_DATA_HOME="$KORV_KEYRING_HOME/data" XDG_RUNTIME_DIR="$KORV_KEYRING_HOME/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'korv-test' | gnome-keyring-daemon --unlock --components=secrets)"
eval "$(gnome-keyring-daemon --start --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
# Running as root under Xvfb needs the web process sandbox off; tests only.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export KORV_TESTS_REAL_KEYRING=1

if [ $mode = bench ]; then
  exec "$build/bench/korv_bench" "$@"
fi
jobs=$(nproc)
exec ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
