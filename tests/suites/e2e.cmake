# The page's own logic (node) and the end-to-end browser suites (Playwright + Chromium).
find_program(NODE_EXECUTABLE node)
if(NOT NODE_EXECUTABLE)
  message(WARNING "node not found: the page and browser suites are not registered")
  return()
endif()
set(MIRELUNE_NODE_FLAGS --disable-warning=MODULE_TYPELESS_PACKAGE_JSON)

add_test(NAME ui_page
  COMMAND ${NODE_EXECUTABLE} ${MIRELUNE_NODE_FLAGS} --test ${PROJECT_SOURCE_DIR}/tests/ui/page.test.mjs
          ${PROJECT_SOURCE_DIR}/tests/ui/review-grid.test.mjs)
set_tests_properties(ui_page PROPERTIES LABELS ui TIMEOUT 60)

# Browser tests: Playwright drives Debian's Chromium against `mirelune --browser --no-open`.
if(NOT TARGET mirelune)
  return()
endif()
function(mirelune_e2e_test name file)
  add_test(NAME e2e_${name}
    COMMAND ${NODE_EXECUTABLE} ${MIRELUNE_NODE_FLAGS} --test --test-reporter=spec
            ${PROJECT_SOURCE_DIR}/tests/e2e/${file})
  set_tests_properties(e2e_${name} PROPERTIES
    LABELS e2e
    TIMEOUT 300
    ENVIRONMENT "MIRELUNE_BUILD_DIR=${PROJECT_BINARY_DIR};MIRELUNE_E2E_OUTPUT=${PROJECT_SOURCE_DIR}/test-output/e2e")
endfunction()
mirelune_e2e_test(library library.test.mjs)
mirelune_e2e_test(accounts accounts.test.mjs)
mirelune_e2e_test(filing filing.test.mjs)
mirelune_e2e_test(scale scale.test.mjs)
mirelune_e2e_test(journey journey.test.mjs)
mirelune_e2e_test(instances instances.test.mjs)
mirelune_e2e_test(naming naming.test.mjs)
mirelune_e2e_test(history history.test.mjs)
# 200 real photos through the offline recogniser, which does some 3 a second on 4 cores.
mirelune_e2e_test(proposals proposals.test.mjs)
set_tests_properties(e2e_proposals PROPERTIES TIMEOUT 600)
mirelune_e2e_test(session session.test.mjs)
# The review benchmark at 500 rows: the mechanism for 5,000 (rows drawn as they come into view,
# ticks over every row, all of them confirmed), not its times.
add_test(NAME e2e_review_rows
  COMMAND ${NODE_EXECUTABLE} ${MIRELUNE_NODE_FLAGS} --test --test-reporter=spec
          ${PROJECT_SOURCE_DIR}/bench/review_page.mjs)
set_tests_properties(e2e_review_rows PROPERTIES
  LABELS e2e
  TIMEOUT 300
  ENVIRONMENT "MIRELUNE_REVIEW_ROWS=500;MIRELUNE_BUILD_DIR=${PROJECT_BINARY_DIR};MIRELUNE_E2E_OUTPUT=${PROJECT_SOURCE_DIR}/test-output/e2e")
mirelune_e2e_test(review review.test.mjs)
mirelune_e2e_test(review_grid review-grid.test.mjs)
