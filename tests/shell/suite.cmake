# Window smoke test: the real Studio under a virtual X server (xvfb-run), its close button
# pressed through X the way a window manager does.
add_executable(x_close ${CMAKE_CURRENT_LIST_DIR}/x_close.cpp)
target_link_libraries(x_close PRIVATE PkgConfig::X11)
# Plays one video in the window's web engine (WebKitGTK through GStreamer).
add_executable(video_probe ${CMAKE_CURRENT_LIST_DIR}/video_probe.cpp)
target_link_libraries(video_probe PRIVATE PkgConfig::WEBKIT)

add_test(NAME window_smoke
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/window_smoke_test.sh ${CMAKE_BINARY_DIR}
                 $<TARGET_FILE:x_close> $<TARGET_FILE:video_probe>)
set_tests_properties(window_smoke PROPERTIES LABELS browser TIMEOUT 120)

# The native function bridge inside the real window: the service and the window in one process,
# page scripts checking what the Studio page and a page of another origin can reach.
add_executable(window_bridge_probe ${CMAKE_CURRENT_LIST_DIR}/window_bridge_probe.cpp)
target_link_libraries(window_bridge_probe PRIVATE olvanta_shell)
target_compile_definitions(window_bridge_probe PRIVATE OLVANTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# Beside olvanta-window.so, where the window loader looks for the module.
set_target_properties(window_bridge_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(window_bridge_probe olvanta-window)
add_test(NAME window_bridge
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/window_bridge_test.sh $<TARGET_FILE:window_bridge_probe>
                 $<TARGET_FILE:x_close>)
set_tests_properties(window_bridge PROPERTIES LABELS browser TIMEOUT 120)
