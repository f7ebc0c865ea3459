# The account session on the real Secret Service (VELNOR_WITH_KEYRING comes from keyring.cmake).
add_test(NAME keyring.account_session
  COMMAND sh -c "${VELNOR_WITH_KEYRING}" sh $<TARGET_FILE:velnor_tests>
          --gtest_filter=KeyringSession.SignInKeepsTokensInTheSecretService)
set_tests_properties(keyring.account_session PROPERTIES
  ENVIRONMENT "VELNOR_SECRET_SERVICE_TEST=real"
  FAIL_REGULAR_EXPRESSION "SKIPPED"
  TIMEOUT 60)
