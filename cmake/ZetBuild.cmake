# zet_add_folder_library(<Folder> [DEPS libs...] [TEST_DEPS libs...] [TEST_PROPERTIES props...])
#   One static library from every .cpp directly in src/<Folder> (headers are
#   included as "<Folder>/Name.h" from src/), plus, when tests are on, one test
#   program from every .cpp in tests/<Folder> linked with GoogleTest and the
#   shared test support library.
function(zet_add_folder_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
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
