# The web-process extension lives in a folder of its own next to the
# executable: WebKit loads every module of that folder into each web process.
if(TARGET qv_webext)
  set_target_properties(qv_webext PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/3vek-webext")
  target_compile_options(qv_webext PRIVATE -fvisibility=hidden)
  add_dependencies(3vek qv_webext)
endif()

# The WebKitGTK backend against a real display: each test gets an X server of
# its own (as root in private namespaces, so parallel tests never share one).
qv_glob(_gtk_tests tests/gtk/*_test.cpp)
foreach(t ${_gtk_tests})
  get_filename_component(name ${t} NAME_WE)
  add_executable(gtk_${name} ${t})
  target_link_libraries(gtk_${name} PRIVATE qv_gtk qv_site_flow GTest::gtest GTest::gtest_main)
  target_include_directories(gtk_${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(gtk_${name} PRIVATE QV_WEBEXT_DIR="${CMAKE_BINARY_DIR}/3vek-webext")
  add_dependencies(gtk_${name} qv_webext)
  add_test(NAME gtk_${name}
           COMMAND env DBUS_SESSION_BUS_ADDRESS=disabled:
                   ${CMAKE_SOURCE_DIR}/tests/support/with_display.sh $<TARGET_FILE:gtk_${name}>)
  set_tests_properties(gtk_${name} PROPERTIES LABELS e2e TIMEOUT 1500)
endforeach()

# The e2e launcher answers 77 when it cannot make a private network namespace
# (not root): CTest then reports those tests as skipped, not failed.
get_property(_qv_tests DIRECTORY PROPERTY TESTS)
foreach(t ${_qv_tests})
  if(t MATCHES "^e2e_")
    set_tests_properties(${t} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endforeach()
