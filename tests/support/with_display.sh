#!/bin/bash
# Runs a command with an X server (Xvfb) of its own:
#   with_display.sh [--private] <command> [args...]
#
# --private: the caller already runs in a private mount and network namespace
# as root (tests/e2e/launch.sh). Otherwise, as root, this script enters such
# namespaces itself (loopback up); as another user it cannot, see below.
#
# In private namespaces the server is unreachable from any other sandbox: its
# socket folder /tmp/.X11-unix is a tmpfs of this namespace, its abstract
# socket lives in this network namespace, and it takes no lock file in the
# shared /tmp (-nolock), so every sandbox uses the same fixed display number
# and none searches for a free one. Without root the server picks a free
# display itself (-displayfd): it claims each number with an atomic lock, so
# parallel runs never pick the same one.
#
# The command starts once the server answers (the server writes its display
# number when it is ready to accept clients); the server stops when it ends.
set -euo pipefail

private=0
if [ "${1:-}" = "--private" ]; then
  private=1
  shift
fi
if [ $# -lt 1 ]; then
  echo "usage: $0 [--private] <command> [args...]" >&2
  exit 2
fi

if [ "$private" -eq 0 ] && [ "$(id -u)" -eq 0 ]; then
  exec unshare --net --mount --propagation private /bin/bash -c \
    'ip link set lo up && exec "$0" --private "$@"' "$(readlink -f "$0")" "$@"
fi

XDIR=$(mktemp -d "${TMPDIR:-/tmp}/qv-x.XXXXXX")
xpid=
stop_server() {
  if [ -n "$xpid" ]; then
    kill "$xpid" 2>/dev/null || true
    wait "$xpid" 2>/dev/null || true
  fi
  rm -rf "$XDIR"
}
trap stop_server EXIT

# -noreset: by default the server resets when its last client leaves (an app
# that ended, the harness closing its connection), and a connection made while
# it resets is refused; one test's next client must find it up.
server_args=(-screen 0 1280x1024x24 -nolisten tcp -noreset -displayfd 3)
if [ "$private" -eq 1 ]; then
  mkdir -p -m 1777 /tmp/.X11-unix
  mount -t tmpfs -o mode=1777,size=1m qv-x11 /tmp/.X11-unix
  server_args=(:99 -nolock "${server_args[@]}")
fi

mkfifo "$XDIR/ready"
Xvfb "${server_args[@]}" 3>"$XDIR/ready" </dev/null >"$XDIR/xvfb.log" 2>&1 &
xpid=$!
number=
read -r number <"$XDIR/ready" || true
if ! [[ "$number" =~ ^[0-9]+$ ]]; then
  echo "with_display.sh: Xvfb did not start:" >&2
  cat "$XDIR/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$number"
unset XAUTHORITY WAYLAND_DISPLAY
status=0
"$@" || status=$?
exit "$status"
