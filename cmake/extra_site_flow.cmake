# The carrier-window benchmark builds WebKitGTK windows: it needs the
# web-process extension and a display (run it under xvfb-run).
if(TARGET carrier_window_bench AND TARGET qv_webext)
  target_compile_definitions(carrier_window_bench PRIVATE QV_WEBEXT_DIR="${CMAKE_BINARY_DIR}/3vek-webext")
  add_dependencies(carrier_window_bench qv_webext)
endif()
