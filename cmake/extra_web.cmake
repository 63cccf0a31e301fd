# URL parser, form codec and UTF-8 helpers (qv_web).
target_link_libraries(qv_web PUBLIC nlohmann_json::nlohmann_json)

# The web sources again, instrumented with AddressSanitizer and UBSan, for
# the fuzz-style and conformance tests (label "asan").
file(GLOB QV_WEB_ASAN_SRC CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/web/*.cpp")
if(QV_WEB_ASAN_SRC)
  set(QV_ASAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_library(qv_web_asan STATIC ${QV_WEB_ASAN_SRC})
  target_include_directories(qv_web_asan PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_compile_options(qv_web_asan PUBLIC ${QV_ASAN_FLAGS})
  target_link_options(qv_web_asan PUBLIC -fsanitize=address,undefined)
  target_link_libraries(qv_web_asan PUBLIC ICU::uc ICU::i18n ICU::data nlohmann_json::nlohmann_json)

  foreach(name url_fuzz_test url_conformance_test codecs_test)
    add_executable(asan_${name} "${CMAKE_SOURCE_DIR}/tests/unit/${name}.cpp")
    target_link_libraries(asan_${name} PRIVATE qv_web_asan GTest::gtest GTest::gtest_main)
    target_compile_definitions(asan_${name} PRIVATE WPT_URL_DIR="${WPT_URL_DIR}")
    add_test(NAME asan_${name} COMMAND asan_${name})
    set_tests_properties(asan_${name} PROPERTIES LABELS asan TIMEOUT 120
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()
endif()
