#!/bin/sh
# Registers this build as the user's handler of quolvat: links: installs the
# desktop entry (its Exec= pointing at this checkout's build/3vek) and the icon
# under ~/.local/share, makes the entry the default for x-scheme-handler/quolvat
# and refreshes the desktop database. Run as the user who clicks the links,
# after ./tools/app.sh has built the app. Idempotent.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
app="$root/build/3vek"
if [ ! -x "$app" ]; then
  echo "register-links: $app is missing; build it first (./tools/app.sh)" >&2
  exit 1
fi
for tool in xdg-mime update-desktop-database desktop-file-validate; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "register-links: $tool is missing; install xdg-utils and desktop-file-utils (./tools/install-deps.sh as root)" >&2
    exit 1
  fi
done
data="${XDG_DATA_HOME:-$HOME/.local/share}"
entry="$data/applications/kr.quolvat.desktop.desktop"
staged="$data/applications/.kr.quolvat.desktop.staged.desktop"
mkdir -p "$data/applications" "$data/icons/hicolor/scalable/apps"
# Exec= takes the path quoted when it holds a space or another reserved character.
case "$app" in
  *[!A-Za-z0-9/._+-]*) exec_path="\"$(printf '%s' "$app" | sed 's/[\\"`$]/\\\\&/g')\"" ;;
  *) exec_path="$app" ;;
esac
sed "s|^Exec=3vek |Exec=$(printf '%s' "$exec_path" | sed 's/[|&\\]/\\&/g') |" \
  packaging/linux/kr.quolvat.desktop.desktop > "$staged"
desktop-file-validate "$staged"
mv "$staged" "$entry"
install -m644 packaging/linux/kr.quolvat.desktop.svg "$data/icons/hicolor/scalable/apps/kr.quolvat.desktop.svg"
xdg-mime default kr.quolvat.desktop.desktop x-scheme-handler/quolvat
update-desktop-database "$data/applications"
echo "register-links: quolvat: links now open $app ($(xdg-mime query default x-scheme-handler/quolvat))"
