# The page's own logic (node) and the end-to-end browser suites (Playwright + Chromium).
find_program(NODE_EXECUTABLE node)
if(NOT NODE_EXECUTABLE)
  message(WARNING "node not found: the page and browser suites are not registered")
  return()
endif()
set(MIRELUNE_NODE_FLAGS --disable-warning=MODULE_TYPELESS_PACKAGE_JSON)

add_test(NAME ui_naming
  COMMAND ${NODE_EXECUTABLE} ${MIRELUNE_NODE_FLAGS} --test ${PROJECT_SOURCE_DIR}/tests/ui/naming.test.mjs)
set_tests_properties(ui_naming PROPERTIES LABELS ui TIMEOUT 60)
