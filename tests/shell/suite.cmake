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
