# The norvu driver as a user meets it: arguments, exit status and what it
# writes where. Run as a script with NORVU set to the driver's path.
#
# expect(<arguments, a list> <exit status> <stdout regex> <stderr regex> <regex absent from stderr>)
set(version "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\n$")
set(usage "usage: norvu \\[LOG-SETTING\\]")
set(info " INFO  App +Base layer up, version ")
set(debug " DEBUG App +Console log takes ")

function(expect arguments status out err absent)
  execute_process(COMMAND ${NORVU} ${arguments} RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  set(what "norvu ${arguments}: exit ${rc}\n--- stdout\n${o}--- stderr\n${e}")
  if(NOT rc STREQUAL status)
    message(SEND_ERROR "exit ${status} expected; ${what}")
  elseif(NOT o MATCHES "${out}")
    message(SEND_ERROR "stdout should match '${out}'; ${what}")
  elseif(NOT e MATCHES "${err}")
    message(SEND_ERROR "stderr should match '${err}'; ${what}")
  elseif(NOT absent STREQUAL "" AND e MATCHES "${absent}")
    message(SEND_ERROR "stderr should not match '${absent}'; ${what}")
  endif()
endfunction()

# The default shows info records and no debug ones.
expect("" 0 "${version}" "${info}" "${debug}")
# Help on standard output, whatever else is given.
expect("--help" 0 "^${usage}" "^$" "")
expect("-h" 0 "^${usage}" "^$" "")
expect("debug;--help" 0 "^${usage}" "^$" "")
# Refused with the usage on standard error and status 2, nothing run.
expect("a;b" 2 "^$" "unexpected argument \"b\"\n${usage}" "${info}")
expect("--verbose" 2 "^$" "unknown option \"--verbose\"\n${usage}" "${info}")
expect("help" 2 "^$" "bad log setting \"help\"[^\n]*\n${usage}" "ZetUnknown")
expect("warning@NoSuchCategory" 2 "^$" "bad log setting \"warning@NoSuchCategory\"" "ZetUnknown")
# A setting changes what standard error shows, not standard output.
expect("debug" 0 "${version}" "${debug}\"debug\" +\\[ [^\n]*\n.*${info}" "")
expect("warning =debug@App" 0 "${version}" "${debug}\"warning =debug@App\"" "${info}")
expect("error" 0 "${version}" "^$" "")
expect("-info" 0 "${version}" "^$" "")
