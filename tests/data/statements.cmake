# The statement presets and the batch run, against the host model; saved
# workbooks are read back by the spreadsheet tests' own reader.
korvel_add_test(NAME statement_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/window/QtTestMain.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PresetsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/BatchRunTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/platform/spreadsheet/SheetFiles.cpp
  LIBS korvel_window varko_model korvel_bde korvel_spreadsheet)
target_include_directories(statement_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/window
                                                   ${PROJECT_SOURCE_DIR}/tests/platform/spreadsheet)
korvel_test_locales(statement_tests)
target_compile_definitions(statement_tests PRIVATE
  KORVEL_PYTHON3="${KORVEL_PYTHON3}"
  KORVEL_XLSX_READER="${PROJECT_SOURCE_DIR}/tests/platform/spreadsheet/read_xlsx.py")
