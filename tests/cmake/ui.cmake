# Front-end unit tests (Vitest, in a simulated DOM).
if(EXISTS ${CMAKE_SOURCE_DIR}/ui/node_modules/.bin/vitest)
  add_test(NAME ui.unit COMMAND ${CMAKE_SOURCE_DIR}/ui/node_modules/.bin/vitest run --reporter=dot
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
  set_tests_properties(ui.unit PROPERTIES TIMEOUT 300 ENVIRONMENT "NO_COLOR=1")
endif()
