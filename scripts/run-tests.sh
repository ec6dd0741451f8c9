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

# What the suite could write in the user's home (the program finds its
# folders from the home; a test that reached the user's own would write
# there), relative to the home:
#   .korv                 the data folder, which every subsystem writes
#   .quib                 the older data folder that the start moves
#   .cache/korvane        the window's cache (webview/windows.cpp)
#   .local/share/korvane  the window's data (webview/windows.cpp)
#   .local/share/Quibmoor the voice models (voice/model_files.cpp)
# Other programs of the user write elsewhere in the home all day (a desktop's
# shader caches, its keyrings): that never fails a run.
watched_paths=(.korv .quib .cache/korvane .local/share/korvane .local/share/Quibmoor)

# One line per entry of the watched paths, files and folders each with its
# time (a record written and removed again changes its folder's time), links
# with their target, but the paths given after the home (a path may end in a
# pattern). Sorted, so that two snapshots compare line by line.
home_snapshot() {
  local home=$1; shift
  local skip=() p
  for p in "$@"; do
    case $p in "$home"/?*) skip+=(-path "./${p#"$home"/}" -prune -o) ;; esac
  done
  (
    cd "$home" 2>/dev/null || exit 0
    for path in "${watched_paths[@]}"; do
      [ -e "$path" ] || [ -L "$path" ] || continue
      find "./$path" "${skip[@]}" \( -type l -printf '%p l %l\n' -o -type d -printf '%p d %T@\n' \
        -o -printf '%p %y %s %T@\n' \)
    done
  ) 2>/dev/null | LC_ALL=C sort
}

# The lines of two snapshots that differ, each as "  - <line>" (gone or
# changed from) or "  + <line>" (new or changed to), then how to leave a path
# out when another program writes it.
home_changes() {
  local changed
  changed=$(diff "$1" "$2" | grep '^[<>]' || true)
  [ -n "$changed" ] || return 0
  printf '%s\n' "$changed" | sed 's/^< \.\//  - /; s/^> \.\//  + /' | head -50
  local first
  first=$(printf '%s\n' "$changed" | head -1 | sed 's/^[<>] \.\///; s/ .*//')
  echo "  (a path that another program of yours writes meanwhile can be left out of the check:"
  echo "   KORV_HOME_UNWATCHED=${first} make ${mode}; several paths colon-separated, relative to the home)"
}

if [ -z "${KORV_IN_TEST_SESSION:-}" ]; then
  export KORV_IN_TEST_SESSION=1
  # The session's own files (the display's authority file, the keyring, the
  # run's home) in one folder, removed here however the run ends: xvfb-run,
  # a sh script, would leave the folder it makes itself on a Ctrl-C.
  export KORV_SESSION_DIR
  KORV_SESSION_DIR=$(mktemp -d "${TMPDIR:-/tmp}/korv-session.XXXXXX")
  trap 'rm -rf "$KORV_SESSION_DIR"' EXIT
  # The caches the build uses, found from the user's home before the run
  # replaces it: the whisper.cpp sources and ccache.
  real_home=${HOME:-}
  export KORV_DEPS_CACHE=${KORV_DEPS_CACHE:-${XDG_CACHE_HOME:-$real_home/.cache}/korvane}
  if [ -z "${CCACHE_DIR:-}" ] && command -v ccache >/dev/null; then
    CCACHE_DIR=$(ccache -k cache_dir 2>/dev/null) && export CCACHE_DIR || unset CCACHE_DIR
  fi
  # KORV_HOME_UNWATCHED: more paths (colon-separated) that other programs of
  # the user keep writing while the run goes on.
  IFS=: read -r -a unwatched <<<"${KORV_HOME_UNWATCHED:-}"
  # (The program's own caches share the dependency cache's folder: only the
  # dependencies' folders are left out.)
  watch_skip=("$KORV_DEPS_CACHE/whisper.cpp-*" ${CCACHE_DIR:+"$CCACHE_DIR"} "${unwatched[@]/#/$real_home/}")
  [ -n "$real_home" ] && home_snapshot "$real_home" "${watch_skip[@]}" >"$KORV_SESSION_DIR/home-before"
  # Every program of the run, the session's own daemons included, has a home
  # and desktop folders of the run's own: nothing lands in the user's.
  run_home=$KORV_SESSION_DIR/home
  export HOME=$run_home XDG_CACHE_HOME=$run_home/.cache XDG_CONFIG_HOME=$run_home/.config \
    XDG_DATA_HOME=$run_home/.local/share XDG_STATE_HOME=$run_home/.local/state XDG_RUNTIME_DIR=$KORV_SESSION_DIR/run
  mkdir -p "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/keyrings" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # -noreset: by default the server resets whenever its last client leaves,
  # and a test program connecting during a reset fails to open the display
  # (seen on loaded machines, between one test program's end and the next).
  status=0
  dbus-run-session -- xvfb-run -a -f "$KORV_SESSION_DIR/Xauthority" -s "-screen 0 1920x1080x24 -noreset" \
    bash "$0" $([ $mode = bench ] && echo --bench) "$build" "$@" || status=$?
  # The user's home as it was before the run, or the run fails naming what
  # changed ("-" gone or changed from, "+" new or changed to).
  if [ -n "$real_home" ]; then
    home_snapshot "$real_home" "${watch_skip[@]}" >"$KORV_SESSION_DIR/home-after"
    changed=$(home_changes "$KORV_SESSION_DIR/home-before" "$KORV_SESSION_DIR/home-after")
    if [ -z "$changed" ]; then
      echo "[run-tests] the run left what it could write in $real_home as it found it"
    else
      echo "[run-tests] ERROR: the run changed $real_home:" >&2
      printf '%s\n' "$changed" >&2
      status=1
    fi
  fi
  exit $status
fi

# Inside the session: gnome-keyring's secret service on the run's fresh
# keyring folder (in XDG_DATA_HOME). "--unlock" reads the password on
# standard input and creates the "login" keyring with it, unlocked and made
# the default collection; "--start" then brings up the secrets component on
# the running daemon.
eval "$(printf 'korv-test' | gnome-keyring-daemon --unlock --components=secrets)"
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
keyring_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | awk '/uint32/ {print $2}')
cleanup() {
  if [ -n "${keyring_pid:-}" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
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
# No include of src/ may run up the README's layers: check-layers.py prints
# each one, and the run fails.
python3 "$here/check-layers.py" || status=1
exit $status
