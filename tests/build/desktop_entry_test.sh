#!/bin/sh
# The desktop entry that registers the quolvat: scheme passes the desktop's own
# check, and the icon it names ships beside it (tools/register-links.sh
# installs both).
#   desktop_entry_test.sh <source-dir>
set -eu
dir="$1/packaging/linux"
entry="$dir/kr.quolvat.desktop.desktop"
if ! command -v desktop-file-validate >/dev/null 2>&1; then
  echo "desktop-file-validate is missing (desktop-file-utils; ./tools/install-deps.sh)" >&2
  exit 1
fi
desktop-file-validate "$entry"
icon=$(sed -n 's/^Icon=//p' "$entry")
if [ -z "$icon" ] || [ ! -f "$dir/$icon.svg" ]; then
  echo "the entry's icon '$icon' has no file $dir/$icon.svg" >&2
  exit 1
fi
