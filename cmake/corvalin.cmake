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
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name}_tests
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS unit
    DISCOVERY_TIMEOUT 60)
endfunction()
