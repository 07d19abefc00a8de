# The advertisement tests resolve the Studio's service with a real multicast DNS query from a
# second network namespace, through this small resolver.
add_executable(mdns-resolve ${CMAKE_CURRENT_LIST_DIR}/mdns_resolve_main.cpp)
target_link_libraries(mdns-resolve PRIVATE PkgConfig::AVAHI nlohmann_json::nlohmann_json)
set_target_properties(mdns-resolve PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(e2e_tests mdns-resolve)
