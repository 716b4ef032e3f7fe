# The credential store against a real Secret Service (GNOME Keyring in a private D-Bus session),
# and without any session bus at all. Both run tests of the integration program that skip
# themselves in the ordinary run.
find_program(DBUS_RUN_SESSION dbus-run-session)
if(DBUS_RUN_SESSION AND TARGET mirelune_integration_tests)
  add_test(NAME auth_secret_service
    COMMAND ${PROJECT_SOURCE_DIR}/tests/auth/run-with-keyring.sh
      $<TARGET_FILE:mirelune_integration_tests> --gtest_filter=SecretServiceStore.*)
  set_tests_properties(auth_secret_service PROPERTIES LABELS integration TIMEOUT 120)
endif()
if(TARGET mirelune_integration_tests)
  add_test(NAME auth_no_credential_store
    COMMAND env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY
      XDG_RUNTIME_DIR=${CMAKE_CURRENT_BINARY_DIR}/no-bus MIRELUNE_TEST_NO_SECRET_SERVICE=1
      $<TARGET_FILE:mirelune_integration_tests> --gtest_filter=NoCredentialStore.*)
  set_tests_properties(auth_no_credential_store PROPERTIES LABELS integration TIMEOUT 60)
endif()
