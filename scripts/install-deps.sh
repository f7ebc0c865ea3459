#!/usr/bin/env bash
# Installs every Debian and npm package the build, the application and the tests need.
# Does nothing when everything is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-19 libclang-rt-19-dev git
  # core libraries
  libsqlite3-dev sqlite3
  libpoppler-cpp-dev libpoppler-glib-dev poppler-utils
  libmupdf-dev libharfbuzz-dev libfreetype-dev libjbig2dec0-dev libjpeg-dev libopenjp2-7-dev
  zlib1g-dev libgumbo-dev libmujs-dev
  libtesseract-dev libleptonica-dev tesseract-ocr tesseract-ocr-eng
  libre2-dev libicu-dev libhowardhinnant-date-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev uuid-dev libxlsxwriter-dev
  libcairo2-dev fonts-liberation libbrotli-dev
  # the PDF editor's font for text beyond Windows-1252
  fonts-dejavu-core
  libgtk-3-dev libwebkit2gtk-4.1-dev libcpp-httplib-dev libsecret-1-dev libarchive-dev
  # the application icon's PNGs, drawn from its SVG by the build
  librsvg2-bin
  # release signing (scripts/release.sh) and the update tests
  minisign
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  gnome-keyring dbus dbus-x11 libglib2.0-bin xvfb xauth x11-utils
  chromium python3-openpyxl unzip imagemagick desktop-file-utils
  nodejs
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# front-end and browser-test packages
for dir in ui e2e; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
