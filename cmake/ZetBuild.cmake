# Test programs compile most of the build's time in GoogleTest and the standard
# headers: each gets a precompiled header of those and of the test-support headers
# nearly every test includes, and is built as unity sources (ZET_UNITY_BATCH test
# files per translation unit) unless its folder opts out with TEST_NO_UNITY.
option(ZET_TEST_PCH "Precompile GoogleTest and the common headers once for every test program" ON)
# CI's builds compile the test programs' own code at a lower optimisation level
# (-Og with g++, or -O0 in the sanitizer builds, whose checks clang's optimiser only slows
# down): test code is most of the compile time and gains little from -O2.
set(ZET_TEST_OPTIMIZE "" CACHE STRING "Optimisation option for test programs (empty: the build type's)")
# Each test program as this many CTest entries (GoogleTest shards) instead of
# one entry per test: a sanitized program takes a large part of a second to
# start, which one process per test pays some two thousand times.
set(ZET_TEST_SHARDS 0 CACHE STRING "CTest entries per test program (GoogleTest shards); 0: one entry per test")
option(ZET_UNITY_TESTS "Build test programs as unity sources" ON)
set(ZET_UNITY_BATCH 8 CACHE STRING "Test files per unity translation unit")
set(ZET_TEST_PCH_HEADERS
  <gtest/gtest.h> <algorithm> <array> <atomic> <cstdio> <cstdlib> <cstring> <functional>
  <map> <memory> <mutex> <random> <set> <string> <thread> <vector>
  "${CMAKE_SOURCE_DIR}/tests/support/ZetTestAllocator.h" "${CMAKE_SOURCE_DIR}/tests/support/ZetLogCapture.h")

# Library sources spend most of their compile time reading the same standard and
# base headers. clang loads a precompiled header lazily and compiles a library a
# quarter faster with one; g++ reads its much larger header whole and gains nothing.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(zet_library_pch_default ON)
else()
  set(zet_library_pch_default OFF)
endif()
option(ZET_LIBRARY_PCH "Precompile the common standard and base headers for each folder library" ${zet_library_pch_default})
set(ZET_LIBRARY_PCH_HEADERS
  <algorithm> <atomic> <cstdio> <cstdlib> <cstring> <string>
  "${CMAKE_SOURCE_DIR}/src/Os/ZetAllocator.h" "${CMAKE_SOURCE_DIR}/src/Os/ZetVector.h"
  "${CMAKE_SOURCE_DIR}/src/Os/ZetLog.h")

# Folder libraries are built as unity sources too: their files spend most of their
# time reading the same headers (a clean g++ build of them takes half the time). A
# batch leaves some hundred units, enough for two cores. File-local names are unique
# within a library and a file's own macros end with it; files that cannot share a
# unit are listed with zet_library_unity_skip, and generated bindings compile on
# their own. A program takes a library's unit whole: a file that calls what not every
# program links stays an object of its own.
option(ZET_UNITY_LIBRARIES "Build the folder libraries as unity sources" ON)
set(ZET_UNITY_LIBRARY_BATCH 8 CACHE STRING "Library files per unity translation unit")

# zet_tsan_tests(<test target> <gtest filter> [<cost>]): the program's threaded tests, which
# scripts/tsan runs under ThreadSanitizer (building only the programs listed here),
# costlier programs first; TSAN_<TARGET>_FILTER (the target without _tests, in capitals,
# e.g. TSAN_CLIENT_FILTER) picks other tests at run time. zet_add_folder_library's
# TSAN_FILTER calls it, with the cost its TEST_PROPERTIES give CTest.
function(zet_tsan_tests target filter)
  set(cost 0)
  if(ARGC GREATER 2)
    set(cost ${ARGV2})
  endif()
  string(REGEX REPLACE "_tests$" "" name ${target})
  string(MAKE_C_IDENTIFIER ${name} name) # conference-server -> CONFERENCE_SERVER
  string(TOUPPER ${name} name)
  set_property(GLOBAL APPEND PROPERTY ZET_TSAN_LINES "${name}\t$<TARGET_FILE:${target}>\t${filter}\t${cost}\n")
  set_property(GLOBAL APPEND PROPERTY ZET_TSAN_TARGETS ${target})
endfunction()

# zet_tsan_select(<out var> <gtest filter> files...): in a ThreadSanitizer build a
# test program holds only the files that define a test the filter picks (and the
# files without tests, which hold helpers, and those that add a global test
# environment, which starts modules for every test): the phase runs no other test.
# Parameterised and typed tests are matched with a placeholder instance and index.
function(zet_tsan_select out filter)
  string(REGEX REPLACE "-.*$" "" positive "${filter}")
  string(REPLACE ":" ";" patterns "${positive}")
  set(regexes)
  foreach(pattern ${patterns})
    # Test names hold letters, digits, '_', '/' and '.': only the dot needs escaping.
    string(REPLACE "." "\\." regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    list(APPEND regexes "^${regex}$")
  endforeach()
  set(kept)
  foreach(file ${ARGN})
    file(STRINGS ${file} lines REGEX "^ *(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P) *\\(")
    file(STRINGS ${file} environment REGEX "AddGlobalTestEnvironment")
    set(keep TRUE)
    if(lines AND NOT environment) # a file that sets up the program's environment stays
      set(keep FALSE)
    endif()
    foreach(line ${lines})
      if(keep)
        break()
      endif()
      if(NOT line MATCHES "^ *(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P) *\\( *([A-Za-z0-9_]+) *, *([A-Za-z0-9_]+)")
        set(keep TRUE) # a form this reader does not know: keep the file
        break()
      endif()
      set(kind ${CMAKE_MATCH_1})
      set(name "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
      if(kind STREQUAL "TEST_P")
        set(name "${name}/0")
      elseif(kind MATCHES "^TYPED_TEST")
        set(name "${CMAKE_MATCH_2}/0.${CMAKE_MATCH_3}")
      endif()
      foreach(regex ${regexes})
        set(candidates "${name}")
        if(kind MATCHES "_P$" OR kind STREQUAL "TYPED_TEST")
          # An instantiated suite carries a prefix: try the pattern's own and a placeholder.
          string(REGEX REPLACE "^\\^([A-Za-z0-9_]+)/.*$" "\\1" prefix "${regex}")
          list(APPEND candidates "${prefix}/${name}" "x/${name}")
        endif()
        foreach(candidate ${candidates})
          if(candidate MATCHES "${regex}")
            set(keep TRUE)
          endif()
        endforeach()
      endforeach()
    endforeach()
    if(keep)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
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
# ccache compiles a file that uses a precompiled header but caches it only with this sloppiness.
function(zet_pch_launcher target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

# Options every test program and the precompiled header share: a header built
# without one of them is refused (-pthread, which some packages' flags bring, defines _REENTRANT).
function(zet_test_options target)
  target_compile_options(${target} PRIVATE -pthread ${ZET_TEST_OPTIMIZE})
  set_property(TARGET ${target} PROPERTY ZET_TEST_CODE ON)
endfunction()

# The one precompiled header of the test programs, built by a target of its own
# with their options; test programs differ only in definitions the header does not use.
function(zet_test_pch_target)
  if(NOT ZET_TEST_PCH)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/ZetTestPch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The test programs' precompiled header is built with this empty unit.\n")
  # A program like them, so that it is compiled as they are (position-independent executable code).
  add_executable(ZetTestPch ${source})
  target_link_libraries(ZetTestPch PRIVATE ZetTestSupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(ZetTestPch PRIVATE ${ZET_TEST_PCH_HEADERS})
  zet_test_options(ZetTestPch)
  zet_pch_launcher(ZetTestPch)
endfunction()

# zet_test_register(<test target> [PROPERTIES props...]): the program's tests for
# CTest, one entry per test or ZET_TEST_SHARDS entries.
function(zet_test_register target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  if(ZET_TEST_SHARDS GREATER 0)
    math(EXPR last "${ZET_TEST_SHARDS} - 1")
    foreach(index RANGE ${last})
      set(name ${target}.shard${index})
      add_test(NAME ${name} COMMAND ${target})
      # A shard holds many tests: the time-out is the program's, not one test's.
      set_tests_properties(${name} PROPERTIES TIMEOUT 1800 ${ARG_PROPERTIES})
      set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
        GTEST_TOTAL_SHARDS=${ZET_TEST_SHARDS} GTEST_SHARD_INDEX=${index})
    endforeach()
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 ${ARG_PROPERTIES})
  endif()
endfunction()

function(zet_test_program target)
  cmake_parse_arguments(ARG "NO_UNITY" "" "" ${ARGN})
  zet_test_options(${target})
  if(ZET_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM ZetTestPch)
    zet_pch_launcher(${target})
  endif()
  if(ZET_UNITY_TESTS AND NOT ARG_NO_UNITY)
    zet_unity_target(${target} ${ZET_UNITY_BATCH})
  endif()
endfunction()

# zet_unity_target(<target> <batch>): the target's sources as unity sources, <batch> files a unit.
function(zet_unity_target target batch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A type from a file's anonymous namespace, held by a fixture or record of that
    # file, is fine in its own file; g++ warns once the file is included.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# zet_unity_skip_files(<target> <directory> <file>...): the files compiled on their own,
# beside the target's unity sources.
function(zet_unity_skip_files target dir)
  foreach(f ${ARGN})
    set_source_files_properties(${dir}/${f} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# zet_unity_skip(<test target> <file in tests/<folder>>...): files compiled on their
# own, beside the unity sources (file-local names that clash with another file's).
function(zet_unity_skip target)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/src ${dir})
  zet_unity_skip_files(${target} ${CMAKE_SOURCE_DIR}/tests/${folder} ${ARGN})
endfunction()

# zet_library_unity_skip(<library target> <file in the target's folder>...): files
# compiled on their own, beside the library's unity sources.
function(zet_library_unity_skip target)
  get_target_property(dir ${target} SOURCE_DIR)
  zet_unity_skip_files(${target} ${dir} ${ARGN})
endfunction()

# zet_add_folder_library(<Folder> [DEPS libs...] [TEST_DEPS libs...] [TEST_PROPERTIES props...]
#                        [TSAN_FILTER <gtest filter>] [TEST_NO_UNITY] [EXCLUDE files...])
#   One static library from every .cpp directly in src/<Folder> (headers are
#   included as "<Folder>/Name.h" from src/), plus, when tests are on, one test
#   program from every .cpp in tests/<Folder> linked with GoogleTest and the
#   shared test support library. TSAN_FILTER names the threaded tests that
#   scripts/tsan runs; TEST_NO_UNITY compiles each test file on its own; EXCLUDE
#   names the folder's files that a small library of their own compiles instead.
# The codec folders' per-macroblock and per-sample loops gain from -O3's
# unrolling and inlining (some 5 % fewer instructions an encoded picture, the
# output the same) in the optimised builds that ship; sanitized and CI builds
# that set ZET_OPTIMIZE keep theirs.
function(zet_optimize_codec target)
  if(NOT ZET_OPTIMIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${target} PRIVATE -O3)
  endif()
endfunction()

function(zet_add_folder_library folder)
  cmake_parse_arguments(ARG "TEST_NO_UNITY" "TSAN_FILTER" "DEPS;TEST_DEPS;TEST_PROPERTIES;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/src/${folder}/*.c)
  foreach(f ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/${folder}/${f})
  endforeach()
  string(REPLACE "/" "_" target ${folder})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(ZET_UNITY_LIBRARIES)
    zet_unity_target(${target} ${ZET_UNITY_LIBRARY_BATCH})
  endif()
  if(ZET_LIBRARY_PCH)
    target_precompile_headers(${target} PRIVATE ${ZET_LIBRARY_PCH_HEADERS})
    zet_pch_launcher(${target})
  endif()
  if(ZET_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
    if(tests AND ZET_SANITIZE STREQUAL "thread" AND ARG_TSAN_FILTER)
      list(LENGTH tests all)
      zet_tsan_select(tests "${ARG_TSAN_FILTER}" ${tests})
      list(LENGTH tests picked)
      if(picked LESS all)
        # Unity batches of a part of the files would join files the full build keeps apart.
        set(ARG_TEST_NO_UNITY ON)
      endif()
    endif()
    if(tests)
      add_executable(${target}_tests ${tests})
      target_link_libraries(${target}_tests PRIVATE ${target} ZetTestSupport ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      set(unity)
      if(ARG_TEST_NO_UNITY)
        set(unity NO_UNITY)
      endif()
      zet_test_program(${target}_tests ${unity})
      if(ARG_TSAN_FILTER)
        set(cost 0)
        if("${ARG_TEST_PROPERTIES}" MATCHES "(^|;)COST;([0-9.]+)")
          set(cost ${CMAKE_MATCH_2})
        endif()
        zet_tsan_tests(${target}_tests "${ARG_TSAN_FILTER}" ${cost})
      endif()
      zet_test_register(${target}_tests PROPERTIES ${ARG_TEST_PROPERTIES})
    endif()
  endif()
endfunction()

# zet_add_bench(<name> <source> libs...)
function(zet_add_bench name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark)
endfunction()
