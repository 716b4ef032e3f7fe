# The install target: the program with a link on the PATH, the page under the shared-data folder,
# the desktop entry, icons, metainfo and manual page; the installed program finds and serves its
# page. The package test builds the .deb with cpack and installs it with dpkg.
if(TARGET mirelune)
  add_test(NAME install.layout
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/window/install-test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(install.layout PROPERTIES LABELS install TIMEOUT 120)
  add_test(NAME install.package
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/window/package-test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(install.package PROPERTIES LABELS install TIMEOUT 300)
endif()
