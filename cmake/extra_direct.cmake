# Direct-lookup driver: the lookup service with a test advertisement routing
# one carrier and query type to "native-direct". The direct-lookup e2e test
# finds it through QV_E2E_DIRECT_DRIVER.
add_executable(e2e_direct_driver "${CMAKE_SOURCE_DIR}/tests/e2e/direct_driver/direct_driver.cpp")
target_link_libraries(e2e_direct_driver PRIVATE qv_test_support)
if(TEST e2e_direct_lookup_test)
  set_property(TEST e2e_direct_lookup_test APPEND PROPERTY ENVIRONMENT
               "QV_E2E_DIRECT_DRIVER=$<TARGET_FILE:e2e_direct_driver>")
endif()
