#!/bin/bash
# Runs one end-to-end test against the real, unmodified app binary:
#   launch.sh <path-to-3vek> <test.py>
#
# As root it enters a private network and mount namespace, brings loopback up,
# generates a test CA and a server certificate for the product host and every
# host of config/origins.txt and tests/e2e/test_hosts.txt, maps each host to a loopback address of its own
# (so several TLS servers can listen on port 443), adds the test CA to the
# system trust file that OpenSSL (libcurl) and GnuTLS (WebKit) read, and runs
# the Python test with an X server of its own (tests/support/with_display.sh).
# Without root the test is skipped (exit 77).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <path-to-3vek> <test.py>" >&2
  exit 2
fi
APP=$(readlink -f "$1")
TEST=$(readlink -f "$2")
HERE=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

if [ "${QV_E2E_NAMESPACE:-}" != "inside" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "launch.sh: end-to-end tests need root for a private network namespace; skipped" >&2
    exit 77
  fi
  export QV_E2E_NAMESPACE=inside
  exec unshare --net --mount --propagation private "$0" "$APP" "$TEST"
fi
unset QV_E2E_NAMESPACE

ip link set lo up

WORK=$(mktemp -d /tmp/qv-e2e.XXXXXX)
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$WORK/home" "$WORK/data" "$WORK/cache" "$WORK/config" "$WORK/run" "$WORK/tls"
chmod 700 "$WORK/run"

# --- Hosts: one loopback address per host -------------------------------------
# hostmap lines: key host address
awk '!/^[[:space:]]*#/ && NF >= 2 { sub("^https://", "", $2); sub("/.*$", "", $2); print $1, $2 }' \
  "$ROOT/config/origins.txt" "$HERE/test_hosts.txt" | awk '!seen[$2]++ { n++; print $1, $2, "127.0." int(n / 250) "." (n % 250 + 1) }' \
  > "$WORK/hostmap"
{
  echo "127.0.0.1 localhost"
  echo "::1 localhost ip6-localhost ip6-loopback"
  awk '{ print $3, $2 }' "$WORK/hostmap"
} > "$WORK/hosts"
# Each address configured on lo: besides being tidy, resolvers that ask with
# AI_ADDRCONFIG (GLib's, so WebKit's) answer nothing while 127.0.0.1 is the
# only IPv4 address of the namespace.
awk '{ print $3 }' "$WORK/hostmap" | while read -r address; do ip addr add "$address/32" dev lo; done

# --- Certificates -----------------------------------------------------------------
TLS="$WORK/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=3VEK end-to-end test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$TLS/ca.key" -out "$TLS/ca.crt" 2>/dev/null
{
  echo "basicConstraints=critical,CA:FALSE"
  echo "keyUsage=critical,digitalSignature"
  echo "extendedKeyUsage=serverAuth"
  printf "subjectAltName=DNS:localhost"
  awk '{ printf ",DNS:%s", $2 }' "$WORK/hostmap"
  echo
} > "$TLS/server.ext"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=3VEK end-to-end fixtures" -keyout "$TLS/server.key" -out "$TLS/server.csr" 2>/dev/null
openssl x509 -req -in "$TLS/server.csr" -CA "$TLS/ca.crt" -CAkey "$TLS/ca.key" -CAcreateserial \
  -days 2 -extfile "$TLS/server.ext" -out "$TLS/server.crt" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$TLS/ca.crt" > "$TLS/bundle.crt"

# --- The private view of /etc ---------------------------------------------------
mount --bind "$WORK/hosts" /etc/hosts
mount --bind "$TLS/bundle.crt" /etc/ssl/certs/ca-certificates.crt

export HOME="$WORK/home"
export XDG_DATA_HOME="$WORK/data"
export XDG_CACHE_HOME="$WORK/cache"
export XDG_CONFIG_HOME="$WORK/config"
export XDG_RUNTIME_DIR="$WORK/run"
export DBUS_SESSION_BUS_ADDRESS=disabled:
export NO_AT_BRIDGE=1
export QV_E2E_APP="$APP"
export QV_E2E_WORK="$WORK"
export QV_E2E_ROOT="$ROOT"
export PYTHONPATH="$HERE${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
cd "$WORK"
status=0
"$ROOT/tests/support/with_display.sh" --private "$PYTHON" "$TEST" || status=$?
exit "$status"
