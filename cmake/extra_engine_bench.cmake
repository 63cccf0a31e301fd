# The Node side of the engine build comparison.
if(TARGET engine_bench)
  target_compile_definitions(engine_bench PRIVATE QV_ENGINE_NODE_SCRIPT="${CMAKE_SOURCE_DIR}/bench/engine_node.js")
endif()

# The size sweep's twin: the same program over an engine library built to be
# served by the process allocator (its charging allocator never installed),
# the comparison the sweep's kept memory is measured against.
if(TARGET engine_sweep_bench)
  file(GLOB QV_ENGINE_PA_SRC CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/engine/*.cpp")
  add_library(qv_engine_process_allocator STATIC ${QV_ENGINE_PA_SRC})
  target_include_directories(qv_engine_process_allocator PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_compile_definitions(qv_engine_process_allocator PRIVATE QV_ENGINE_PROCESS_ALLOCATOR)
  target_link_libraries(qv_engine_process_allocator PUBLIC PkgConfig::MOZJS qv_web qv_base
                                                           nlohmann_json::nlohmann_json Threads::Threads ${CMAKE_DL_LIBS})
  add_executable(engine_sweep_process_allocator "${CMAKE_SOURCE_DIR}/bench/engine_sweep_bench.cpp"
                                                "${CMAKE_SOURCE_DIR}/tests/support/engine_test_hooks.cpp")
  target_include_directories(engine_sweep_process_allocator PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(engine_sweep_process_allocator PRIVATE qv_engine_process_allocator benchmark::benchmark)
  target_compile_definitions(engine_sweep_bench PRIVATE
    QV_SWEEP_PROCESS_ALLOCATOR="$<TARGET_FILE:engine_sweep_process_allocator>")
  target_compile_definitions(engine_sweep_process_allocator PRIVATE QV_SWEEP_PROCESS_ALLOCATOR="")
  add_dependencies(engine_sweep_bench engine_sweep_process_allocator)
endif()
