# The remote half: sd-bus connections driven from the Qt event loop,
# marshalling, proxies, exporters and class objects.
target_sources(korvel_automation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Remote.cpp)
target_link_libraries(korvel_automation PUBLIC PkgConfig::SYSTEMD Qt6::Core)
