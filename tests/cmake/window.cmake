# Each window test's shell script starts in a temporary HOME, removed at its end, with the page's start-up
# telemetry ping and update check sent to a closed loopback port, never the internet, and no Mesa shader cache.
# in_window <seconds> <command...> runs the command under `timeout`, whose process group holds every process
# it starts (Xvfb, the session bus and its services, the web view's helpers, which end a moment after the
# program), and answers the command's status once that group is empty, so nothing writes into the HOME
# while it is removed.
set(VELNOR_WINDOW_HOME [=[
set -u
t=$(mktemp -d) || exit 1
trap 'rm -rf "$t"' EXIT
export HOME="$t" XDG_CONFIG_HOME="$t/config" XDG_DATA_HOME="$t/share" XDG_CACHE_HOME="$t/cache"
export VELNOR_API_BASE_URL=http://127.0.0.1:9 VELNOR_UPDATE_ENDPOINT=http://127.0.0.1:9/update
export MESA_SHADER_CACHE_DISABLE=true
in_window() {
  timeout "$@" &
  group=$!
  wait "$group"
  status=$?
  polls=0
  while kill -0 -- "-$group" 2>/dev/null && [ "$polls" -lt 350 ]; do
    polls=$((polls + 1))
    [ "$polls" -eq 300 ] && kill -KILL -- "-$group" 2>/dev/null
    sleep 0.1
  done
  return "$status"
}
]=])

# The desktop window, run for real: the velnor program under Xvfb inside a private session bus, in a temporary
# HOME. The testing build's window hook waits for the page to load, prints the window's size and icon, calls a
# command through the web view's own fetch, prints the answers, saves a snapshot and closes the window, which
# must end the process with status 0.
# A second start must come up with the window state that the state file holds.
string(CONCAT VELNOR_WINDOW_TEST_SCRIPT "${VELNOR_WINDOW_HOME}" [=[
app="$1"; shot="$2"
state="$t/config/org.velnor.app/.window-state.json"
start() {
  rm -f "$shot"
  VELNOR_WINDOW_TEST="$shot" in_window 120 dbus-run-session -- xvfb-run -a -s "-screen 0 1400x1000x24" "$app" >"$t/out" 2>"$t/err"
  rc=$?
  cat "$t/out"
  [ "$rc" -eq 0 ] || { echo "velnor ended with status $rc"; cat "$t/err"; exit 1; }
  grep -q '^window test: answered 200 0 200 "0.6.6"$' "$t/out" || { echo "no command answered through the web view"; exit 1; }
  grep -q '^window test: snapshot ' "$t/out" && [ -s "$shot" ] || { echo "no snapshot"; exit 1; }
}
start
grep -q '^window test: loaded velnor://app/, size 1200x800$' "$t/out" || { echo "first start is not 1200x800"; exit 1; }
grep -q '^window test: icon 32x32, class org.velnor.app$' "$t/out" || { echo "the window has no 32 x 32 icon of its own"; exit 1; }
grep -q '"main":{' "$state" && grep -q '"width":1200' "$state" && grep -q '"height":800' "$state" \
  || { echo "window state not saved at exit:"; cat "$state"; exit 1; }
printf '%s' '{"main":{"width":1000,"height":700,"x":40,"y":30,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}}' >"$state"
start
grep -q '^window test: loaded velnor://app/, size 1000x700$' "$t/out" || { echo "saved size not restored"; exit 1; }
grep -q '"width":1000' "$state" && grep -q '"x":40' "$state" || { echo "restored state not saved again:"; cat "$state"; exit 1; }
echo "window test passed"
]=])

add_test(NAME window.desktop_start_answer_snapshot_close
  COMMAND sh -c "${VELNOR_WINDOW_TEST_SCRIPT}" sh $<TARGET_FILE:velnor> ${CMAKE_BINARY_DIR}/window-screenshot.png)
set_tests_properties(window.desktop_start_answer_snapshot_close PROPERTIES
  PASS_REGULAR_EXPRESSION "window test passed"
  TIMEOUT 300)

# Every route in the desktop window, once per theme: the window goes through the routes by clicks on the
# sidebar entries, each then current, shows a page image the core rendered (allowed by the
# security policy) and saves a screenshot per theme into window-tour/ of the build folder.
string(CONCAT VELNOR_WINDOW_TOUR_SCRIPT "${VELNOR_WINDOW_HOME}" [=[
app="$1"; pdfs="$2"; shots="$3"
rm -rf "$shots" && mkdir -p "$shots" || exit 1
"$pdfs" "$t/pdf" 1 >/dev/null || exit 1
routes="/ /import /database /pdf-editor /analytics /settings /about"
VELNOR_WINDOW_TEST="$shots/start.png" VELNOR_WINDOW_TEST_TOUR="$shots" VELNOR_WINDOW_TEST_START=/database \
VELNOR_WINDOW_TEST_ROUTES="$routes" VELNOR_WINDOW_TEST_PDF="$t/pdf/report-10001.pdf" \
  in_window 150 dbus-run-session -- xvfb-run -a -s "-screen 0 1400x1000x24" "$app" >"$t/out" 2>"$t/err"
rc=$?
cat "$t/out"
[ "$rc" -eq 0 ] || { echo "velnor ended with status $rc"; cat "$t/err"; exit 1; }
grep -q '^window test: answered 200 0 200 "' "$t/out" || { echo "no command answered through the web view"; exit 1; }
visited="routes /=Dashboard /import=Import /database=Database /pdf-editor=PDF Editor /analytics=Analytics /settings=Settings /about=About"
for theme in dark light; do
  grep -qF "window test: tour theme $theme, $visited, page image 306x396" "$t/out" \
    || { echo "the $theme tour did not show every route and the page image"; exit 1; }
  [ -s "$shots/$theme.png" ] || { echo "no $theme screenshot"; exit 1; }
done
echo "window tour passed"
]=])

add_test(NAME window.desktop_routes_themes_page_image
  COMMAND sh -c "${VELNOR_WINDOW_TOUR_SCRIPT}" sh $<TARGET_FILE:velnor> $<TARGET_FILE:velnor-report-pdfs>
    ${CMAKE_BINARY_DIR}/window-tour)
set_tests_properties(window.desktop_routes_themes_page_image PROPERTIES
  PASS_REGULAR_EXPRESSION "window tour passed"
  TIMEOUT 240)

# Drops in the desktop window and the held close request: a report PDF handed to the window's own drop handling
# lands in the Import page's queue with its path and opens in the PDF editor, which may then read it; with a
# text box placed, closing the window asks the page's question; "Cancel" keeps the window and the overlay,
# "Discard" closes it.
string(CONCAT VELNOR_WINDOW_DROP_SCRIPT "${VELNOR_WINDOW_HOME}" [=[
app="$1"; pdfs="$2"; shot="$3"
"$pdfs" "$t/pdf" 1 >/dev/null || exit 1
VELNOR_WINDOW_TEST="$shot" VELNOR_WINDOW_TEST_DROP="$t/pdf/report-10001.pdf" \
  in_window 150 dbus-run-session -- xvfb-run -a -s "-screen 0 1400x1000x24" "$app" >"$t/out" 2>"$t/err"
rc=$?
cat "$t/out"
[ "$rc" -eq 0 ] || { echo "velnor ended with status $rc"; cat "$t/err"; exit 1; }
expect() { grep -qxF "window test: $1" "$t/out" || { echo "missing: $1"; exit 1; }; }
expect "import queue report-10001.pdf | Added 1 file(s) to queue"
expect "editor opened report-10001.pdf, read 200 with bytes, overlays 1"
expect "close asked: Discard unsaved changes?, cancelling"
expect "after cancel: window open, 1 overlays, unsaved"
expect "close asked: Discard unsaved changes?, discarding"
echo "window drop test passed"
]=])

add_test(NAME window.desktop_drop_and_held_close
  COMMAND sh -c "${VELNOR_WINDOW_DROP_SCRIPT}" sh $<TARGET_FILE:velnor> $<TARGET_FILE:velnor-report-pdfs>
    ${CMAKE_BINARY_DIR}/window-drop.png)
set_tests_properties(window.desktop_drop_and_held_close PROPERTIES
  PASS_REGULAR_EXPRESSION "window drop test passed"
  TIMEOUT 240)
