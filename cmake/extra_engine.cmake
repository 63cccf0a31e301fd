# The engine host (qv_engine) again, instrumented with AddressSanitizer and
# UBSan, with its host, web-globals and exit tests (label "asan"). The engine
# library itself is not instrumented, but its blocks outside the engines'
# charged range come from the sanitizer's allocator, and the leak check at
# exit runs after the engine has shut itself down: a block the engine left
# without an owner fails the test. Nothing is suppressed: what the engine
# keeps for the process's life stays reachable from records never destroyed.
# Deferred to the end of the configuration: it needs qv_web_asan from
# extra_web.cmake, which is included after this file.
function(qv_engine_asan_targets)
file(GLOB QV_ENGINE_ASAN_SRC CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/engine/*.cpp")
if(QV_ENGINE_ASAN_SRC AND TARGET qv_web_asan)
  add_library(qv_engine_asan STATIC ${QV_ENGINE_ASAN_SRC})
  target_include_directories(qv_engine_asan PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_compile_options(qv_engine_asan PUBLIC -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                               -fno-omit-frame-pointer)
  target_link_options(qv_engine_asan PUBLIC -fsanitize=address,undefined)
  target_link_libraries(qv_engine_asan PUBLIC PkgConfig::MOZJS qv_web_asan qv_base
                                              nlohmann_json::nlohmann_json Threads::Threads)

  foreach(name engine_host_test engine_web_globals_test engine_exit_test)
    add_executable(asan_${name} "${CMAKE_SOURCE_DIR}/tests/unit/${name}.cpp"
                                "${CMAKE_SOURCE_DIR}/tests/support/engine_test_hooks.cpp")
    target_include_directories(asan_${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
    target_link_libraries(asan_${name} PRIVATE qv_engine_asan GTest::gtest GTest::gtest_main)
    target_compile_definitions(asan_${name} PRIVATE WPT_URL_DIR="${WPT_URL_DIR}")
    add_test(NAME asan_${name} COMMAND asan_${name} --gtest_filter=-*DeathTest*)
    set_tests_properties(asan_${name} PROPERTIES LABELS asan TIMEOUT 300
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()
endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL qv_engine_asan_targets)

# Under an address-space limit of 100 GiB the charging allocator reserves a
# smaller range, which still serves more threads with engines at once than
# it ever had per-thread slots for.
if(TARGET unit_engine_host_test)
  add_test(NAME unit_engine_threads_under_address_limit
           COMMAND sh -c "ulimit -v 104857600 && exec \"$0\" --gtest_filter=EngineThreads.*"
                   $<TARGET_FILE:unit_engine_host_test>)
  set_tests_properties(unit_engine_threads_under_address_limit PROPERTIES LABELS unit TIMEOUT 300)
endif()
