# The demo's tables as korvel-demo-tables writes them, under Korvel's window
# on varko's demo map; saved workbooks are read back by the spreadsheet
# tests' own reader.
find_program(KORVEL_PYTHON3 NAMES python3 PATHS /usr/bin NO_CACHE)
if(NOT KORVEL_PYTHON3)
  set(KORVEL_PYTHON3 python3)
endif()
korvel_add_test(NAME demo_tables_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/window/QtTestMain.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DemoTablesTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/platform/spreadsheet/SheetFiles.cpp
  LIBS korvel_window varko_demo korvel_bde korvel_spreadsheet)
target_include_directories(demo_tables_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/window
                                                     ${PROJECT_SOURCE_DIR}/tests/platform/spreadsheet)
add_dependencies(demo_tables_tests korvel-demo-tables)
target_compile_definitions(demo_tables_tests PRIVATE
  KORVEL_DEMO_TABLES="$<TARGET_FILE:korvel-demo-tables>"
  KORVEL_PYTHON3="${KORVEL_PYTHON3}"
  KORVEL_XLSX_READER="${PROJECT_SOURCE_DIR}/tests/platform/spreadsheet/read_xlsx.py")
