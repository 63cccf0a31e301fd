#!/bin/sh
# Installs the system packages, builds everything and runs every test:
# unit and host tests, the sanitizer builds (AddressSanitizer, ThreadSanitizer),
# then the end-to-end tests (the real binary in a private network namespace;
# needs root) and the direct lookup path against TLS fixtures in that same
# namespace.
set -eu
cd "$(dirname "$0")/.."
./tools/install-deps.sh
./tools/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" -L 'unit|host|asan|tsan'
ctest --output-on-failure -j2 -L 'e2e|netns'
