# zet_generate_xsd(<target> <schema.xsd> [<imported.xsd> ...])
#   Runs the schema generator on a vocabulary's XML Schema at build time and
#   compiles its binding into <target>. The schema's file name is its prefix
#   (ZetProtocol.xsd -> ZetProtocol.h/.cpp); the generated files, the compact-name
#   schema and the test-support header land in ${CMAKE_BINARY_DIR}/generated.
#   Schemas that <schema.xsd> imports are named after it, so that it is regenerated when they change.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZET_XSD_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/ZetXsdGen.py CACHE INTERNAL "")
set(ZET_XSD_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")
function(zet_generate_xsd target xsd)
  get_filename_component(prefix ${xsd} NAME_WE)
  set(out ${CMAKE_BINARY_DIR}/generated)
  add_custom_command(
    OUTPUT ${out}/${prefix}.h ${out}/${prefix}.cpp ${out}/${prefix}Compact.xsd ${out}/${prefix}TestRandom.h
    COMMAND ${ZET_XSD_PYTHON} ${ZET_XSD_GENERATOR} ${xsd} ${out}
    DEPENDS ${xsd} ${ARGN} ${ZET_XSD_GENERATOR}
    COMMENT "Generating the ${prefix} binding"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}/${prefix}.cpp ${out}/${prefix}.h ${out}/${prefix}TestRandom.h)
  # A binding's file-local helpers share names with every other binding's.
  set_source_files_properties(${out}/${prefix}.cpp TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_include_directories(${target} PUBLIC ${out})
endfunction()
