# End-to-end driver: the app's start-up in a test program with switches the
# shipped binary does not have (following the opened update gate, printing the
# update state). The e2e tests find it through QV_E2E_DRIVER.
add_executable(e2e_app_driver "${CMAKE_SOURCE_DIR}/tests/e2e/driver/app_driver.cpp")
target_link_libraries(e2e_app_driver PRIVATE qv_app)
if(TARGET qv_webext)
  add_dependencies(e2e_app_driver qv_webext)
endif()

get_property(_qv_e2e_tests DIRECTORY PROPERTY TESTS)
foreach(t ${_qv_e2e_tests})
  if(t MATCHES "^e2e_")
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "QV_E2E_DRIVER=$<TARGET_FILE:e2e_app_driver>")
  endif()
endforeach()
