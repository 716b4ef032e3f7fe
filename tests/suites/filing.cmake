# Crash test of the move batch: the test binary runs batches in child processes of itself and
# kills them with SIGKILL at random moments (20 trials within a disk, 10 across volumes);
# MIRELUNE_CRASH_TRIALS sets the number of trials of each.
add_executable(mirelune_filing_crash_tests ${CMAKE_CURRENT_SOURCE_DIR}/crash/filing_crash_test.cpp)
target_link_libraries(mirelune_filing_crash_tests PRIVATE mirelune_test_support)
gtest_discover_tests(mirelune_filing_crash_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS crash TIMEOUT 300)
