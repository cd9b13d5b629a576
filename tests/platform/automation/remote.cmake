# The remote half: errors on the wire and calls between two processes.
korvel_add_test(NAME automation_remote_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemoteTest.cpp
  LIBS korvel_automation Qt6::Core)
