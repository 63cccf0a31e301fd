#!/bin/sh
# Configures the project into build/ (once) and builds it incrementally: the
# targets given as arguments, or everything when none is given.
#   tools/build.sh            every target (tests, sanitizer trees, benchmarks)
#   tools/build.sh 3vek       the app alone (its web-process extension comes with it)
set -eu
cd "$(dirname "$0")/.."
if [ ! -f build/build.ninja ]; then
  launcher=""
  if command -v ccache >/dev/null 2>&1; then
    launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  fi
  # shellcheck disable=SC2086
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $launcher
fi
if [ $# -eq 0 ]; then
  cmake --build build -j"$(nproc)"
else
  cmake --build build -j"$(nproc)" --target "$@"
fi
