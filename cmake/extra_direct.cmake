# The direct lookup path against a TLS fixture on a carrier's real API host, in
# the end-to-end tests' private network. No route of the shipped app reaches
# "native-direct", so this runs a test driver (the lookup service with a test
# advertisement), not the shipped binary: it is labelled "netns", not "e2e".
add_executable(netns_direct_driver "${CMAKE_SOURCE_DIR}/tests/e2e/direct_driver/direct_driver.cpp")
target_link_libraries(netns_direct_driver PRIVATE qv_test_support)
add_test(NAME netns_direct_lookup
         COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/launch.sh $<TARGET_FILE:3vek>
                 ${CMAKE_SOURCE_DIR}/tests/e2e/direct_lookup_netns.py)
set_tests_properties(netns_direct_lookup PROPERTIES LABELS netns TIMEOUT 1500
  ENVIRONMENT "QV_E2E_DIRECT_DRIVER=$<TARGET_FILE:netns_direct_driver>")
