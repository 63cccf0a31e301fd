# The host tests of the lookup service, the site flow, the updater and the
# app's threads (fake shell, real engine) again, built with ThreadSanitizer
# (label "tsan"). Every library of src/ is compiled a second time with the flag
# (qv_<name>_tsan); SpiderMonkey, WebKit and the system libraries are not
# instrumented, and tests/tsan.supp silences reports that lie wholly inside
# them. The engine's charging allocator is installed in this build as in every
# other (the engine library's imports are pointed at it; TSan's malloc serves
# everything else).
# Deferred to the end of the configuration: it copies targets and properties
# that the other cmake/extra_*.cmake files add.
set(QV_TSAN_TESTS
    # site flow
    carrier_hooks_test carrier_window_test document_port_test site_cleanup_test
    site_flow_challenge_test site_flow_run_test site_flow_whl_test window_ops_test
    # lookup
    direct_lookup_test lookup_command_test
    # update
    online_probe_test release_check_test update_cleanup_test update_helper_test
    update_install_test update_navigation_test update_runner_test
    # app
    deep_link_listener_test quit_test single_instance_test)
set(QV_TSAN_LIBRARIES qv_base qv_platform qv_web qv_net qv_engine qv_lookup qv_page_bridge qv_site_flow qv_update
                      qv_gtk qv_app
                      qv_test_support)

# The link list of `target` with each mirrored library replaced by its copy.
function(qv_tsan_links out target)
  get_target_property(_links ${target} LINK_LIBRARIES)
  set(_mapped)
  foreach(l ${_links})
    if(l IN_LIST QV_TSAN_LIBRARIES)
      list(APPEND _mapped ${l}_tsan)
    else()
      list(APPEND _mapped ${l})
    endif()
  endforeach()
  set(${out} ${_mapped} PARENT_SCOPE)
endfunction()

# Copies the sources, definitions, include folders and dependencies of
# `target` onto the already created `copy`.
function(qv_tsan_copy_properties target copy)
  get_target_property(_defs ${target} COMPILE_DEFINITIONS)
  if(_defs)
    target_compile_definitions(${copy} PRIVATE ${_defs})
  endif()
  get_target_property(_deps ${target} MANUALLY_ADDED_DEPENDENCIES)
  if(_deps)
    add_dependencies(${copy} ${_deps})
  endif()
  qv_tsan_links(_links ${target})
  target_link_libraries(${copy} PRIVATE ${_links})
endfunction()

function(qv_tsan_targets)
  set(_flags -fsanitize=thread -fno-omit-frame-pointer)
  foreach(lib ${QV_TSAN_LIBRARIES})
    get_target_property(_src ${lib} SOURCES)
    add_library(${lib}_tsan STATIC ${_src})
    get_target_property(_inc ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    target_include_directories(${lib}_tsan PUBLIC ${_inc})
    target_compile_options(${lib}_tsan PUBLIC ${_flags})
    target_link_options(${lib}_tsan PUBLIC -fsanitize=thread)
    qv_tsan_links(_links ${lib})
    target_link_libraries(${lib}_tsan PUBLIC ${_links})
  endforeach()

  foreach(name ${QV_TSAN_TESTS})
    if(NOT TARGET host_${name})
      continue()
    endif()
    get_target_property(_src host_${name} SOURCES)
    add_executable(tsan_${name} ${_src})
    target_include_directories(tsan_${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
    qv_tsan_copy_properties(host_${name} tsan_${name})
    add_test(NAME tsan_${name} COMMAND tsan_${name})
    set_tests_properties(tsan_${name} PROPERTIES LABELS tsan TIMEOUT 600
      ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL qv_tsan_targets)
