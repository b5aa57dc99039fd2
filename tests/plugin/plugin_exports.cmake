# The plug-in module's dynamic symbol table defines the three entry points and nothing else.
set(expected NP_GetEntryPoints NP_Initialize NP_Shutdown)
include(${CMAKE_CURRENT_LIST_DIR}/../support/dynamic_exports.cmake)
