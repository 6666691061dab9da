# GoogleTest: the prebuilt library when the build is native, else built here from the sources that
# Debian's googletest package ships (a cross build cannot use the host's library).
find_package(Threads REQUIRED)
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest QUIET)
endif()
if(NOT TARGET GTest::gtest)
  set(OVIX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${OVIX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)  # older releases name no namespaced targets
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
include(GoogleTest)

# ovix_test(NAME SOURCES... LIBS ...): one test binary, its cases registered with CTest.
function(ovix_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main Threads::Threads ovix_warnings)
  # Natively a test links dynamically: its start-up costs nothing that matters, and GoogleTest
  # linked statically brings glibc's warnings about the name lookups it can make. Under emulation
  # it is static, as the programs are, so that it runs without an ARM root of shared libraries.
  if(OVIX_STATIC AND CMAKE_CROSSCOMPILING)
    target_link_options(${name} PRIVATE -static)
  endif()
  # Labelled by their binary, so that a stage may run one binary's tests (ctest -L).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()
