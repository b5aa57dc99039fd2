# Test programs compile most of the build's time in GoogleTest and the standard
# headers: each gets a precompiled header of those and of the test-support headers
# nearly every test includes, and is built as unity sources (ZET_UNITY_BATCH test
# files per translation unit) unless its folder opts out with TEST_NO_UNITY.
option(ZET_TEST_PCH "Precompile GoogleTest and the common headers for every test program" ON)
option(ZET_UNITY_TESTS "Build test programs as unity sources" ON)
set(ZET_UNITY_BATCH 8 CACHE STRING "Test files per unity translation unit")
set(ZET_TEST_PCH_HEADERS
  <gtest/gtest.h> <algorithm> <array> <atomic> <cstdio> <cstdlib> <cstring> <functional>
  <map> <memory> <mutex> <random> <set> <string> <thread> <vector>
  "${CMAKE_SOURCE_DIR}/tests/support/ZetTestAllocator.h" "${CMAKE_SOURCE_DIR}/tests/support/ZetLogCapture.h")

# zet_tsan_tests(<test target> <gtest filter>): the program's threaded tests, which
# scripts/tsan runs under ThreadSanitizer (building only the programs listed here);
# TSAN_<TARGET>_FILTER (the target without _tests, in capitals, e.g. TSAN_CLIENT_FILTER)
# picks other tests at run time. zet_add_folder_library's TSAN_FILTER calls it.
function(zet_tsan_tests target filter)
  string(REGEX REPLACE "_tests$" "" name ${target})
  string(MAKE_C_IDENTIFIER ${name} name) # conference-server -> CONFERENCE_SERVER
  string(TOUPPER ${name} name)
  set_property(GLOBAL APPEND PROPERTY ZET_TSAN_LINES "${name}\t$<TARGET_FILE:${target}>\t${filter}\n")
  set_property(GLOBAL APPEND PROPERTY ZET_TSAN_TARGETS ${target})
endfunction()

# Called once every folder is in: zet-tsan-tests.txt in the build folder lists the
# programs, and the target tsan_tests builds them.
function(zet_tsan_finish)
  get_property(lines GLOBAL PROPERTY ZET_TSAN_LINES)
  get_property(targets GLOBAL PROPERTY ZET_TSAN_TARGETS)
  string(REPLACE ";" "" content "${lines}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/zet-tsan-tests.txt CONTENT "${content}")
  add_custom_target(tsan_tests)
  if(targets)
    add_dependencies(tsan_tests ${targets})
  endif()
endfunction()

# zet_test_program(<target>): the shared treatment of every test program.
function(zet_test_program target)
  cmake_parse_arguments(ARG "NO_UNITY" "" "" ${ARGN})
  if(ZET_TEST_PCH)
    target_precompile_headers(${target} PRIVATE ${ZET_TEST_PCH_HEADERS})
    if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
      # ccache compiles a file that uses a precompiled header but caches it only with this sloppiness.
      set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
    endif()
  endif()
  if(ZET_UNITY_TESTS AND NOT ARG_NO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZET_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A fixture in an anonymous namespace is fine in its own file; g++ warns once it is included.
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
endfunction()

# zet_unity_skip(<test target> <file in tests/<folder>>...): files compiled on their
# own, beside the unity sources (file-local names that clash with another file's).
function(zet_unity_skip target)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/src ${dir})
  foreach(f ${ARGN})
    set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/${folder}/${f} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# zet_add_folder_library(<Folder> [DEPS libs...] [TEST_DEPS libs...] [TEST_PROPERTIES props...]
#                        [TSAN_FILTER <gtest filter>] [TEST_NO_UNITY])
#   One static library from every .cpp directly in src/<Folder> (headers are
#   included as "<Folder>/Name.h" from src/), plus, when tests are on, one test
#   program from every .cpp in tests/<Folder> linked with GoogleTest and the
#   shared test support library. TSAN_FILTER names the threaded tests that
#   scripts/tsan runs; TEST_NO_UNITY compiles each test file on its own.
function(zet_add_folder_library folder)
  cmake_parse_arguments(ARG "TEST_NO_UNITY" "TSAN_FILTER" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/src/${folder}/*.c)
  string(REPLACE "/" "_" target ${folder})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(ZET_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
    if(tests)
      add_executable(${target}_tests ${tests})
      target_link_libraries(${target}_tests PRIVATE ${target} ZetTestSupport ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      set(unity)
      if(ARG_TEST_NO_UNITY)
        set(unity NO_UNITY)
      endif()
      zet_test_program(${target}_tests ${unity})
      if(ARG_TSAN_FILTER)
        zet_tsan_tests(${target}_tests "${ARG_TSAN_FILTER}")
      endif()
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 120 ${ARG_TEST_PROPERTIES})
    endif()
  endif()
endfunction()

# zet_add_bench(<name> <source> libs...)
function(zet_add_bench name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark)
endfunction()
