#!/bin/sh
# Installs the system packages, builds the app and starts it (under a virtual
# display when there is none).
set -eu
cd "$(dirname "$0")/.."
./tools/install-deps.sh
./tools/build.sh
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec ./build/3vek "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" ./build/3vek "$@"
