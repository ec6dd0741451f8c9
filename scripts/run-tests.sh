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
  # The session's own files (the display's authority file, the keyring) in
  # one folder, removed here however the run ends: xvfb-run, a sh script,
  # would leave the folder it makes itself on a Ctrl-C.
  export KORV_SESSION_DIR
  KORV_SESSION_DIR=$(mktemp -d "${TMPDIR:-/tmp}/korv-session.XXXXXX")
  trap 'rm -rf "$KORV_SESSION_DIR"' EXIT
  # -noreset: by default the server resets whenever its last client leaves,
  # and a test program connecting during a reset fails to open the display
  # (seen on loaded machines, between one test program's end and the next).
  status=0
  dbus-run-session -- xvfb-run -a -f "$KORV_SESSION_DIR/Xauthority" -s "-screen 0 1920x1080x24 -noreset" \
    bash "$0" $([ $mode = bench ] && echo --bench) "$build" "$@" || status=$?
  exit $status
fi

# Inside the session: gnome-keyring's secret service on a fresh keyring folder.
# "--unlock" reads the password on standard input and creates the "login"
# keyring with it, unlocked and made the default collection; "--start" then
# brings up the secrets component on the running daemon.
export KORV_KEYRING_HOME
KORV_KEYRING_HOME=$(mktemp -d "${KORV_SESSION_DIR:-${TMPDIR:-/tmp}}/korv-keyring.XXXXXX")
export XDG_DATA_HOME="$KORV_KEYRING_HOME/data" XDG_RUNTIME_DIR="$KORV_KEYRING_HOME/run"
mkdir -p "$XDG_DATA_HOME/keyrings" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'korv-test' | gnome-keyring-daemon --unlock --components=secrets)"
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
keyring_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | awk '/uint32/ {print $2}')
cleanup() {
  if [ -n "${keyring_pid:-}" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
  rm -rf "$KORV_KEYRING_HOME"
}
trap cleanup EXIT
# Prove the service works before the tests rely on it. When it does not, the
# keyring tests still run (KORV_TESTS_REAL_KEYRING=1) and fail, naming the cause.
probe=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
if printf '%s' "$probe" | timeout 20 secret-tool store --label="korv test probe" service korv-test-probe username probe &&
  [ "$(timeout 20 secret-tool lookup service korv-test-probe username probe)" = "$probe" ] &&
  timeout 20 secret-tool clear service korv-test-probe username probe; then
  echo "[run-tests] secret service ready (gnome-keyring pid ${keyring_pid:-?})"
else
  echo "[run-tests] ERROR: the keyring's secret service does not work in this session; keyring tests will fail" >&2
fi
# Running as root under Xvfb needs the web process sandbox off; tests only.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export KORV_TESTS_REAL_KEYRING=1
# Every store's door judges the names its caller's command gives: a body that
# reads or changes a store its registration does not name ends its process.
export KORV_CHECK_STORE_DOORS=1

if [ $mode = bench ]; then
  status=0
  "$build/korv_bench" "$@" || status=$?
  exit $status
fi
# KORV_TEST_JOBS (make test passes JOBS) bounds how many tests run at a time.
jobs=${KORV_TEST_JOBS:-$(nproc)}
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" || status=$?
bash "$here/test-summary.sh" "$build" || true
exit $status
