# Pieces of the shared test library that are not plain sources of qorvane_testsupport; included
# from tests/CMakeLists.txt after the library is defined.

# qorvane-fake-core: a tiny program that listens like a running core (see support/fake_core.h).
# Not a source of the library: it has its own main().
add_executable(qorvane-fake-core "${CMAKE_CURRENT_LIST_DIR}/fake_core/main.cpp")
if(TARGET qorvane_testsupport)
  add_dependencies(qorvane_testsupport qorvane-fake-core)
  target_compile_definitions(qorvane_testsupport PRIVATE QORVANE_FAKE_CORE_PROGRAM="$<TARGET_FILE:qorvane-fake-core>")
endif()

# qorvane_discover_tests(TARGET [PROPERTIES ...]): gtest_discover_tests, except that tests whose
# suite or name contains "FixedPorts" also hold the ctest resource lock `fixed_ports`. Those tests
# bind 127.0.0.1:9090 and 7890; they run in a private network namespace where `unshare -rn` works
# (support/netns.h), and the lock keeps them apart where namespaces are refused.
function(qorvane_discover_tests target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  gtest_discover_tests(${target} TEST_FILTER "-*FixedPorts*"
    DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
  gtest_discover_tests(${target} TEST_FILTER "*FixedPorts*"
    DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 RESOURCE_LOCK fixed_ports ${ARG_PROPERTIES})
endfunction()

# qorvane-crash-shim: a preloaded library that kills its program at the Nth rename (see
# support/crash_point.h). Built without the sanitizers so any program can preload it.
add_library(qorvane-crash-shim SHARED "${CMAKE_CURRENT_LIST_DIR}/crash_shim/shim.c")
set_target_properties(qorvane-crash-shim PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS "")
target_link_libraries(qorvane-crash-shim PRIVATE ${CMAKE_DL_LIBS})
if(TARGET qorvane_testsupport)
  add_dependencies(qorvane_testsupport qorvane-crash-shim)
  target_compile_definitions(qorvane_testsupport PRIVATE QORVANE_CRASH_SHIM="$<TARGET_FILE:qorvane-crash-shim>")
endif()
