# zet_add_folder_library(<Folder> [DEPS libs...])
#   One static library from every .cpp directly in src/<Folder> (headers are
#   included as "<Folder>/Name.h" from src/), plus, when tests are on, one test
#   program from every .cpp in tests/<Folder> linked with GoogleTest and the
#   shared test support library.
function(zet_add_folder_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/src/${folder}/*.c)
  get_property(services GLOBAL PROPERTY ZET_SERVICE_SOURCES)
  if(services)
    list(REMOVE_ITEM sources ${services})
  endif()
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
        PROPERTIES TIMEOUT 120)
    endif()
  endif()
endfunction()

# zet_add_service_objects(<Target> <sources relative to src/>...)
#   Small services that a lower folder's library calls but whose sources belong
#   to a higher folder: they are compiled there as an object library, linked
#   into <Target> only, and skipped by their own folder's library, so links
#   stay one-way. Call before the higher folder is added.
function(zet_add_service_objects target)
  list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/src/ OUTPUT_VARIABLE sources)
  add_library(${target}_services OBJECT ${sources})
  target_include_directories(${target}_services PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_services>)
  set_property(GLOBAL APPEND PROPERTY ZET_SERVICE_SOURCES ${sources})
endfunction()

# zet_add_bench(<name> <source> libs...)
function(zet_add_bench name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark)
endfunction()
