# The install target: program and ui folder side by side, a link on the PATH, the desktop entry
# and its icon; the installed program finds and serves its page.
if(TARGET mirelune)
  add_test(NAME install.layout
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/window/install-test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(install.layout PROPERTIES LABELS install TIMEOUT 120)
endif()
