# Browser end-to-end tests: Playwright (playwright-core) driving Debian's Chromium against `velnor --serve`.
# One CTest entry per e2e/tests/<name>.test.mjs, named e2e.<name>. A file sets its own time limit with a line
# "// time limit: <seconds> s" (default 120). The tests use the fixture tools (velnor-seed, velnor-report-pdfs).
file(GLOB E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/e2e/tests/*.test.mjs)
if(E2E_TESTS)
  find_program(NODE_EXECUTABLE node REQUIRED)
  foreach(test_file ${E2E_TESTS})
    get_filename_component(name ${test_file} NAME)
    string(REGEX REPLACE "\\.test\\.mjs$" "" name ${name})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${test_file})  # its time limit line
    file(STRINGS ${test_file} limit_line REGEX "^// time limit: [0-9]+ s$" LIMIT_COUNT 1)
    set(limit 120)
    if(limit_line)
      string(REGEX REPLACE "^// time limit: ([0-9]+) s$" "\\1" limit "${limit_line}")
    endif()
    add_test(NAME e2e.${name} COMMAND ${NODE_EXECUTABLE} --test --test-reporter=spec ${test_file}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/e2e)
    set_tests_properties(e2e.${name} PROPERTIES
      ENVIRONMENT "VELNOR_BIN=${CMAKE_BINARY_DIR}/velnor;VELNOR_TOOLS=${CMAKE_BINARY_DIR};VELNOR_CHROMIUM=/usr/bin/chromium;NO_COLOR=1"
      TIMEOUT ${limit}
      PROCESSORS 2)
  endforeach()
endif()
