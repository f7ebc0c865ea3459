# The desktop install step of scripts/run.sh, into a temporary XDG data folder: the hicolor icons at their
# sizes, the scalable icon, and a desktop entry that desktop-file-validate accepts, whose Exec names the
# build's program (quoted where its path has a blank) and whose Icon and StartupWMClass are the identifier.
set(VELNOR_DESKTOP_TEST_SCRIPT [=[
set -u
source="$1"; build="$2"
t=$(mktemp -d) || exit 1
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/with blank" && ln -s "$build" "$t/with blank/build" || exit 1
for dir in "$build" "$t/with blank/build"; do
  XDG_DATA_HOME="$t/share" bash "$source/scripts/install-desktop.sh" "$dir" || { echo "install-desktop failed"; exit 1; }
  entry="$t/share/applications/org.velnor.app.desktop"
  desktop-file-validate "$entry" || { echo "the desktop entry is not valid:"; cat "$entry"; exit 1; }
  case $dir in
    *" "*) want="Exec=\"$dir/velnor\"" ;;
    *) want="Exec=$dir/velnor" ;;
  esac
  grep -qxF "$want" "$entry" || { echo "no line $want in:"; cat "$entry"; exit 1; }
  grep -qx 'Icon=org.velnor.app' "$entry" && grep -qx 'StartupWMClass=org.velnor.app' "$entry" \
    || { echo "the entry names another icon or window class"; exit 1; }
done
for size in 32 128 256; do
  png="$t/share/icons/hicolor/${size}x${size}/apps/org.velnor.app.png"
  head -c 24 "$png" | od -An -tx1 | tr -d ' \n' | grep -q "^89504e470d0a1a0a" || { echo "no PNG at $png"; exit 1; }
  got=$(od -An -N8 -j16 -tu1 "$png" | awk '{ print $3 * 256 + $4 "x" $7 * 256 + $8 }')
  [ "$got" = "${size}x${size}" ] || { echo "$png is $got"; exit 1; }
done
grep -q '<svg' "$t/share/icons/hicolor/scalable/apps/org.velnor.app.svg" || { echo "no scalable icon"; exit 1; }
[ "$(find "$t/share" -type f | wc -l)" -eq 5 ] || { echo "more files than the entry and its icons:"; find "$t/share" -type f; exit 1; }
echo "desktop install passed"
]=])

add_test(NAME desktop.install_entry_and_icons
  COMMAND sh -c "${VELNOR_DESKTOP_TEST_SCRIPT}" sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(desktop.install_entry_and_icons PROPERTIES
  PASS_REGULAR_EXPRESSION "desktop install passed"
  TIMEOUT 60)
