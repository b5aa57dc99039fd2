# The engine library's dynamic symbol table defines the ten client functions and nothing else.
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected NorvuClientConsoleLogConfigure NorvuClientInitialize NorvuClientIsStarted NorvuClientLog
    NorvuClientLogFormatted NorvuClientSendEvent NorvuClientSendRequest NorvuClientStart NorvuClientStop
    NorvuClientUninitialize)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
