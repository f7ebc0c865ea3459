# The Secret Service backend of the credential store, run for real: a private session bus with an
# unlocked gnome-keyring in a temporary HOME, waited for before the test starts (no race with the
# daemon's start-up). The arguments after the script are the command to run inside.
set(VELNOR_WITH_KEYRING [=[
t=$(mktemp -d) || exit 1
trap 'rm -rf "$t"' EXIT
export HOME="$t" XDG_DATA_HOME="$t/share" XDG_CONFIG_HOME="$t/config" XDG_CACHE_HOME="$t/cache" XDG_RUNTIME_DIR="$t/run"
mkdir -m 700 "$t/run" || exit 1
dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && gdbus wait --session --timeout 5 org.freedesktop.secrets && "$@"' sh "$@"
]=])

add_test(NAME keyring.secret_service_round_trip
  COMMAND sh -c "${VELNOR_WITH_KEYRING}" sh $<TARGET_FILE:velnor_tests>
          --gtest_filter=SecretServiceStore.RoundTripKeepsTheTokenOnlyInTheSecret)
set_tests_properties(keyring.secret_service_round_trip PROPERTIES
  ENVIRONMENT "VELNOR_SECRET_SERVICE_TEST=real"
  FAIL_REGULAR_EXPRESSION "SKIPPED"
  TIMEOUT 60)

# With no session bus to reach, the items are kept in process memory for the run (no hang, no error).
add_test(NAME keyring.no_secret_service
  COMMAND $<TARGET_FILE:velnor_tests> --gtest_filter=SecretServiceStore.NoSecretServiceKeepsTheItemsInMemoryForTheRun)
set_tests_properties(keyring.no_secret_service PROPERTIES
  ENVIRONMENT "VELNOR_SECRET_SERVICE_TEST=unavailable;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velnor-bus"
  FAIL_REGULAR_EXPRESSION "SKIPPED"
  TIMEOUT 60)
