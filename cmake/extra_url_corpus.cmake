# The URL corpus (bench/url_corpus.py, fixed seed) for the side-by-side
# benchmark against Node's URL and for the test that compares both hrefs.
set(QV_URL_CORPUS "${CMAKE_BINARY_DIR}/url_corpus.jsonl")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT "${QV_URL_CORPUS}"
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/bench/url_corpus.py" "${QV_URL_CORPUS}"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/url_corpus.py"
  COMMENT "Generating the URL corpus")
add_custom_target(qv_url_corpus DEPENDS "${QV_URL_CORPUS}")
foreach(t url_corpus_bench unit_url_node_compare_test)
  if(TARGET ${t})
    add_dependencies(${t} qv_url_corpus)
    target_compile_definitions(${t} PRIVATE QV_URL_CORPUS="${QV_URL_CORPUS}"
                                            QV_URL_NODE_SCRIPT="${CMAKE_SOURCE_DIR}/bench/url_node.js")
  endif()
endforeach()
