# The plain WebKitGTK window that the cold-start benchmark (bench/cold_start.py)
# measures the app against.
add_executable(plain_webview "${CMAKE_SOURCE_DIR}/bench/plain_webview.cpp")
target_link_libraries(plain_webview PRIVATE PkgConfig::WEBKIT)
