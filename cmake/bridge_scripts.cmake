# The two bridge scripts are files under ui/bridge, compiled in so that no run is without them.
# Both take in the page id from page_id.js. Gives generated/bridge_scripts.hpp in the build folder.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/ui/bridge/page_id.js MIRELUNE_PAGE_ID_JS)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/ui/bridge/browser.js MIRELUNE_BROWSER_BRIDGE_JS)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/ui/bridge/window.js MIRELUNE_WINDOW_BRIDGE_JS)
foreach(script MIRELUNE_BROWSER_BRIDGE_JS MIRELUNE_WINDOW_BRIDGE_JS)
  string(REPLACE "  /* page_id.js */\n" "${MIRELUNE_PAGE_ID_JS}" ${script} "${${script}}")
endforeach()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/bridge_scripts.hpp.in generated/bridge_scripts.hpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/ui/bridge/page_id.js ${CMAKE_CURRENT_SOURCE_DIR}/ui/bridge/browser.js
  ${CMAKE_CURRENT_SOURCE_DIR}/ui/bridge/window.js)
