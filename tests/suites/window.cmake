# The real window under Xvfb: the probe page reaches the bridge, the window has its size limits,
# the review list draws and keeps its rows in the real web view, and closing it ends the process.
if(TARGET mirelune)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(xwin ${CMAKE_CURRENT_SOURCE_DIR}/window/xwin.cpp)
  target_link_libraries(xwin PRIVATE PkgConfig::X11)
  add_test(NAME window.probe
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/window/window-test.sh
      $<TARGET_FILE:mirelune> $<TARGET_FILE:xwin> ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/window-probe
      ${PROJECT_SOURCE_DIR}/test-output/window)
  set_tests_properties(window.probe PROPERTIES LABELS window TIMEOUT 180)
endif()
