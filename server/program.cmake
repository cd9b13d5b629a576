# The host's interfaces across processes and the host's side of an add-in;
# korvel and varko both link it.
add_library(varko_remote STATIC ${CMAKE_CURRENT_LIST_DIR}/VarkoRemote.cpp)
target_include_directories(varko_remote PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(varko_remote PUBLIC varko_tlb korvel_automation)
