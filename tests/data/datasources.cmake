# "Open", "Close", "Открыть" and the grid, with the UI service's recorder.
korvel_add_test(NAME datasources_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/datasources/DataSourcesTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/window/QtTestMain.cpp
  LIBS korvel_window korvel_bde varko_model)
target_include_directories(datasources_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/window
                                                     ${PROJECT_SOURCE_DIR}/tests/platform/bde)
target_compile_definitions(datasources_tests PRIVATE KORVEL_QUERY_DESIGN_DIR="${KORVEL_QUERY_DESIGN_DIR}")
