# korvel end to end (a private bus, the real executable) and the server's
# parts on their own.
if(TARGET korvel)
  add_library(korvel_window_hook SHARED ${CMAKE_CURRENT_LIST_DIR}/WindowHook.cpp)
  target_link_libraries(korvel_window_hook PRIVATE Qt6::Widgets)
  set_target_properties(korvel_window_hook PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

  korvel_add_test(NAME korvel_server_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/KorvelServerTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PrivateBus.cpp
    LIBS korvel_server Qt6::Core)
  target_include_directories(korvel_server_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(korvel_server_test PRIVATE
    KORVEL_WINDOW_HOOK="$<TARGET_FILE:korvel_window_hook>")
  add_dependencies(korvel_server_test korvel korvel_window_hook)

  korvel_add_test(NAME korvel_server_parts_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServerPartsTest.cpp ${PROJECT_SOURCE_DIR}/server/Korvel.qrc
    LIBS korvel_server Qt6::Widgets)
  target_include_directories(korvel_server_parts_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
