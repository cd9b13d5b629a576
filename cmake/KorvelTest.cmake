include(GoogleTest)

# Saved workbooks are read back by a reader of our own in Python's standard
# library (tests/platform/spreadsheet/read_xlsx.py), independent of the writer.
find_program(KORVEL_PYTHON3 NAMES python3 PATHS /usr/bin NO_CACHE)
if(NOT KORVEL_PYTHON3)
  set(KORVEL_PYTHON3 python3)
endif()

# korvel_add_test(NAME name SOURCES a.cpp ... LIBS lib ...)
# One GoogleTest executable; its cases are found when ctest runs, so that Qt and
# D-Bus tests are listed in the environment the tests themselves get.
function(korvel_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  # Helpers every test may use (tests/support/TestEnv.h: environment, locale,
  # current directory and scratch folders).
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${T_NAME} PRIVATE
    KORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KORVEL_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    KORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# korvel_test_locales(target)
# The comma locale ru_RU.UTF-8, compiled once into the build tree from the
# system's locale sources (package "locales"), since the system itself may not
# have it; the target gets its folder as KORVEL_TEST_LOCALES, for LOCPATH.
set(KORVEL_TEST_LOCALES ${CMAKE_BINARY_DIR}/tests/locales)
function(korvel_test_locales target)
  if(NOT TARGET korvel_test_locales)
    add_custom_command(
      OUTPUT ${KORVEL_TEST_LOCALES}/ru_RU.UTF-8/LC_NUMERIC
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_TEST_LOCALES}
      COMMAND localedef -i ru_RU -f UTF-8 ${KORVEL_TEST_LOCALES}/ru_RU.UTF-8
      COMMENT "Compiling the ru_RU.UTF-8 locale for the tests"
      VERBATIM)
    add_custom_target(korvel_test_locales DEPENDS ${KORVEL_TEST_LOCALES}/ru_RU.UTF-8/LC_NUMERIC)
  endif()
  add_dependencies(${target} korvel_test_locales)
  target_compile_definitions(${target} PRIVATE KORVEL_TEST_LOCALES="${KORVEL_TEST_LOCALES}")
endfunction()
