# The statement presets and the batch run, against the host model.
korvel_add_test(NAME statement_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/window/QtTestMain.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PresetsTest.cpp
  LIBS korvel_window varko_model)
target_include_directories(statement_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/window)
