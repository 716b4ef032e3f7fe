# The backend's own tests: the local backend and classify-photo under deno test, and the
# profiles migration against a scratch PostgreSQL 15.
add_test(NAME backend_deno
  COMMAND ${PROJECT_SOURCE_DIR}/tests/backend/run-deno-tests.sh ${PROJECT_BINARY_DIR}/backend-tests)
set_tests_properties(backend_deno PROPERTIES LABELS backend TIMEOUT 300)

add_test(NAME backend_migration COMMAND ${PROJECT_SOURCE_DIR}/tests/backend/migration-test.sh)
set_tests_properties(backend_migration PROPERTIES LABELS backend TIMEOUT 120)

# The reset page in headless Chromium against scripts/local-backend.
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE)
  add_test(NAME backend_reset_page
    COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tests/backend/reset_page.test.cjs)
  set_tests_properties(backend_reset_page PROPERTIES LABELS backend TIMEOUT 120)
  # The official client in Chromium on another origin: CORS for allowed origins only.
  add_test(NAME backend_cors_browser
    COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tests/backend/cors_browser.test.cjs)
  set_tests_properties(backend_cors_browser PROPERTIES LABELS backend TIMEOUT 120)
endif()
