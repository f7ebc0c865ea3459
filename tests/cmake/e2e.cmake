# Browser end-to-end tests: Playwright (playwright-core) driving Debian's Chromium against `velnor --serve`.
file(GLOB E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/e2e/tests/*.test.mjs)
if(E2E_TESTS)
  find_program(NODE_EXECUTABLE node REQUIRED)
  add_test(NAME e2e.browser COMMAND ${NODE_EXECUTABLE} --test --test-concurrency=1 ${E2E_TESTS}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/e2e)
  set_tests_properties(e2e.browser PROPERTIES
    ENVIRONMENT "VELNOR_BIN=${CMAKE_BINARY_DIR}/velnor;VELNOR_CHROMIUM=/usr/bin/chromium"
    TIMEOUT 300)
endif()
