#!/usr/bin/env bash
# Installs the desktop entry and the hicolor icons of a built velnor into the user's XDG data folder
# ($XDG_DATA_HOME, default ~/.local/share), so that the desktop's launcher lists the application and knows its
# window (class org.velnor.app). Writes only below that folder; prints what it did on standard error.
#   scripts/install-desktop.sh [build folder, default build-release]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build-release}" && pwd)
data=${XDG_DATA_HOME:-$HOME/.local/share}
id=org.velnor.app
program="$build/velnor"
[ -x "$program" ] || { echo "install-desktop: no program at $program" >&2; exit 1; }

# hicolor size folder <- the build's icon of that size
for pair in 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png; do
  size=${pair%%:*}
  install -D -m 644 "$build/icons/${pair#*:}" "$data/icons/hicolor/$size/apps/$id.png"
done
install -D -m 644 assets/icons/velnor.svg "$data/icons/hicolor/scalable/apps/$id.svg"

# The program's path as an Exec value: "%" doubled; with a reserved character, quoted with \ before " ` $ and \
# inside; then every \ doubled once more, as the format's string escaping asks.
exec_path=${program//%/%%}
if [[ $exec_path =~ [[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`] ]]; then
  exec_path=${exec_path//\\/\\\\}
  exec_path=${exec_path//\"/\\\"}
  exec_path=${exec_path//\`/\\\`}
  exec_path=${exec_path//\$/\\\$}
  exec_path="\"$exec_path\""
  exec_path=${exec_path//\\/\\\\}
fi
mkdir -p "$data/applications"
cat >"$data/applications/$id.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Velnor
GenericName=Fit Test Records
Comment=Import, browse, analyse and export respirator fit-test records
Exec=$exec_path
Icon=$id
Terminal=false
Categories=Office;Database;
StartupWMClass=$id
ENTRY
# No icon cache is written: a cache in the user's folder would hide icons that other programs add later.
echo "installed the desktop entry $data/applications/$id.desktop and its icons" >&2
