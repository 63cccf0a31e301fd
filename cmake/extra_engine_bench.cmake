# The Node side of the engine build comparison.
if(TARGET engine_bench)
  target_compile_definitions(engine_bench PRIVATE QV_ENGINE_NODE_SCRIPT="${CMAKE_SOURCE_DIR}/bench/engine_node.js")
endif()
