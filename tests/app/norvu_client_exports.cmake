# The engine library's dynamic symbol table defines the ten client functions and nothing else.
set(expected NorvuClientConsoleLogConfigure NorvuClientInitialize NorvuClientIsStarted NorvuClientLog
    NorvuClientLogFormatted NorvuClientSendEvent NorvuClientSendRequest NorvuClientStart NorvuClientStop
    NorvuClientUninitialize)
include(${CMAKE_CURRENT_LIST_DIR}/../support/dynamic_exports.cmake)
