#!/bin/sh
# Installs every Debian package the build, the app and the tests need.
# Idempotent: does nothing when all packages are already present.
# libmimalloc-dev: the header of mimalloc, whose shared library (libmimalloc2.0,
# which it brings) serves the engine's charged memory, loaded by the engine
# itself in a scope of its own.
# fonts-nanum: a fresh Debian has no font with Korean glyphs, and the app's
# pages are in Korean (the smaller of Debian's two Korean font packages that
# covers their texts).
# xdg-utils, desktop-file-utils: the quolvat: link set-up of the README
# (tools/register-links.sh) and the desktop entry's check.
set -eu
PACKAGES="build-essential cmake ninja-build pkg-config
libwebkit2gtk-4.1-dev libmozjs-102-dev libcurl4-openssl-dev nlohmann-json3-dev
libssl-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev libmimalloc-dev
xvfb xauth libxtst6 python3 openssl ca-certificates iproute2 util-linux procps
glib-networking fontconfig fonts-nanum
xdg-utils desktop-file-utils"
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages:$missing (run as root)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
