# One static library per subsystem, built from every .cpp in its folder, so a
# new file needs no edit here.
function(corvalin_subsystem name deps)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources)
    add_library(corvalin_${name} INTERFACE)
    target_include_directories(corvalin_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(corvalin_${name} INTERFACE ${deps})
    return()
  endif()
  add_library(corvalin_${name} STATIC ${sources})
  target_include_directories(corvalin_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(corvalin_${name} PUBLIC ${deps} Threads::Threads
    OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB PkgConfig::PCAP PkgConfig::MNL
    PkgConfig::LIBSSH ${CMAKE_DL_LIBS} rt)
  target_link_libraries(corvalin_${name} PRIVATE nlohmann_json::nlohmann_json)
endfunction()

# Test code is built for build time: most of a fresh build's CPU goes into test
# programs, where GoogleTest's templates are parsed and optimised again in
# every file.
# - One precompiled header (GoogleTest and the standard headers most tests
#   use), built once and shared by every test program.
# - Unity builds: a test program's files are compiled a few at a time in one
#   translation unit. CORVALIN_UNITY_BATCH sets how many (0 or 1 turns it off,
#   e.g. to check that each test file compiles on its own). Helpers in a test
#   file's anonymous namespace share the unit with their neighbours, so two
#   files of one program must not define the same helper name.
# - -O1 instead of -O2, and -g1 (below): the code under test keeps the libraries' optimisation;
#   -O1 keeps inlining and the sanitizers' checks meaningful while skipping the
#   costly passes. A debug build (-O0) is left as it is.
set(CORVALIN_UNITY_BATCH 8 CACHE STRING "Test files per unity translation unit (0: no unity build)")
# OFF builds the tests the plain way (no shared header, no unity, the build
# type's own optimisation): the yardstick for what the three steps save.
option(CORVALIN_TEST_BUILD_SPEEDUPS "Shared precompiled header, unity batches and -O1 for test programs" ON)
set(CORVALIN_TEST_PCH_HEADERS
  <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <set> <string> <thread> <vector>)

# Debug information is about a fifth of a compile. Programs that only check or
# measure the libraries (tests, benchmarks, corpus replays) keep line tables and
# function names (-g1): enough for backtraces and perf, not for a debugger's
# locals. The libraries and the daemon keep full information.
function(corvalin_light_debug_info target)
  if(CORVALIN_TEST_BUILD_SPEEDUPS)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
endfunction()

function(corvalin_test_build_options target)
  if(NOT CORVALIN_TEST_BUILD_SPEEDUPS)
    return()
  endif()
  corvalin_light_debug_info(${target})
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
  if(CORVALIN_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${CORVALIN_UNITY_BATCH})
    # GCC takes the included test files for headers and warns about every
    # fixture in an anonymous namespace.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  get_property(first GLOBAL PROPERTY CORVALIN_TEST_PCH_OWNER)
  if(first)
    target_precompile_headers(${target} REUSE_FROM ${first})
  else()
    target_precompile_headers(${target} PRIVATE ${CORVALIN_TEST_PCH_HEADERS})
    set_property(GLOBAL PROPERTY CORVALIN_TEST_PCH_OWNER ${target})
  endif()
endfunction()

# One test program per subsystem folder under tests/, every .cpp in it, and
# the shared test seams of tests/support/ (host-safety guard, fakes, clock,
# random source, temp folder): every .cpp there goes into every program.
function(corvalin_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  add_executable(${name}_tests ${sources} ${support})
  # The support code cuts what the program links: CORVALIN_TESTS_WITH_<SUB>
  # for this subsystem and every one before it.
  foreach(sub IN LISTS CORVALIN_SUBSYSTEMS)
    string(TOUPPER ${sub} upper)
    target_compile_definitions(${name}_tests PRIVATE CORVALIN_TESTS_WITH_${upper})
    if(sub STREQUAL name)
      break()
    endif()
  endforeach()
  target_link_libraries(${name}_tests PRIVATE ${ARGN} GTest::gmock GTest::gtest_main
    nlohmann_json::nlohmann_json)
  # Test-only headers are included by a path that says so ("tests/support/...",
  # "tests/<subsystem>/..."); the tests/ folder itself stays on the path only
  # until every file says so.
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  corvalin_test_build_options(${name}_tests)
  gtest_discover_tests(${name}_tests
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS unit
    DISCOVERY_TIMEOUT 60)
endfunction()
