# The host's interfaces across processes and the host's side of an add-in;
# korvel and varko both link it.
add_library(varko_remote STATIC ${CMAKE_CURRENT_LIST_DIR}/VarkoRemote.cpp)
target_include_directories(varko_remote PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(varko_remote PUBLIC varko_tlb korvel_automation)

# The server's parts that tests link: type library, AX_Object and its factory,
# registration, start modes.
add_library(korvel_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TypeLibrary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UAX_Object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StartMode.cpp)
target_include_directories(korvel_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvel_server PUBLIC varko_remote korvel_window Qt6::Core)

# The type library document, compiled in as a resource.
add_executable(korvel ${CMAKE_CURRENT_LIST_DIR}/Korvel.cpp ${CMAKE_CURRENT_LIST_DIR}/Korvel.qrc)
target_link_libraries(korvel PRIVATE korvel_server korvel_window Qt6::Widgets)
if(TARGET korvel_ui)
  target_link_libraries(korvel PRIVATE korvel_ui)
endif()
