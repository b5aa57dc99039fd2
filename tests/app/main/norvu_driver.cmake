# The norvu driver as a user meets it: arguments, exit status and what it
# writes where, with page lines on standard input. Run as a script with NORVU
# set to the driver's path; ONLY=version runs the version case alone.
#
# expect(<arguments, a list> <input lines> <exit status> <stdout regex> <stderr regex> <regex absent from stderr>)
set(versionLine "^\\{\"return\":\"[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\"\\}\n$")
set(usage "usage: norvu \\[LOG-SETTING\\]")
set(info " INFO  App +Base layer up, version ")
set(debug " DEBUG App +Console log takes ")
set(getVersion "{\"get\": \"version\"}\n")

# The driver and the engine it loads keep their files in folders of their own.
string(RANDOM LENGTH 12 token)
set(home "${CMAKE_CURRENT_BINARY_DIR}/norvu_driver_${token}")
foreach(folder config state data cache tmp)
  file(MAKE_DIRECTORY "${home}/${folder}")
endforeach()
set(userHome "$ENV{HOME}")
set(ENV{HOME} "${home}")
set(ENV{XDG_CONFIG_HOME} "${home}/config")
set(ENV{XDG_STATE_HOME} "${home}/state")
set(ENV{XDG_DATA_HOME} "${home}/data")
set(ENV{XDG_CACHE_HOME} "${home}/cache")
set(ENV{TMPDIR} "${home}/tmp")
set(ENV{NORVU_AUDIO_FRAMEWORK} "Fake")
set(ENV{NORVU_VIDEO_FRAMEWORK} "Fake")
find_program(python3 python3)

function(expect arguments input status out err absent)
  file(WRITE "${home}/input" "${input}")
  execute_process(COMMAND ${NORVU} ${arguments} INPUT_FILE "${home}/input" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE o ERROR_VARIABLE e)
  set(what "norvu ${arguments}: exit ${rc}\n--- stdout\n${o}--- stderr\n${e}")
  if(NOT rc STREQUAL status)
    message(SEND_ERROR "exit ${status} expected; ${what}")
  elseif(NOT o MATCHES "${out}")
    message(SEND_ERROR "stdout should match '${out}'; ${what}")
  elseif(NOT e MATCHES "${err}")
    message(SEND_ERROR "stderr should match '${err}'; ${what}")
  elseif(NOT absent STREQUAL "" AND e MATCHES "${absent}")
    message(SEND_ERROR "stderr should not match '${absent}'; ${what}")
  elseif(NOT input STREQUAL "" AND python3)
    # Page lines out are JSON by an outside reader's judgement too.
    file(WRITE "${home}/output" "${o}")
    # Under the user's own home: a Python version manager may read its setting there.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env HOME=${userHome} ${python3} -m json.tool --json-lines "${home}/output" RESULT_VARIABLE parsed
                    OUTPUT_QUIET ERROR_VARIABLE why)
    if(NOT parsed EQUAL 0)
      message(SEND_ERROR "stdout is not JSON lines: ${why}; ${what}")
    endif()
  endif()
endfunction()

# The default shows info records and no debug ones.
expect("" "${getVersion}" 0 "${versionLine}" "${info}" "${debug}")
if(ONLY STREQUAL "version")
  file(REMOVE_RECURSE "${home}")
  return()
endif()
# Help on standard output, whatever else is given.
expect("--help" "" 0 "^${usage}" "^$" "")
expect("-h" "" 0 "^${usage}" "^$" "")
expect("debug;--help" "" 0 "^${usage}" "^$" "")
# Refused with the usage on standard error and status 2, nothing run.
expect("a;b" "${getVersion}" 2 "^$" "unexpected argument \"b\"\n${usage}" "${info}")
expect("--verbose" "${getVersion}" 2 "^$" "unknown option \"--verbose\"\n${usage}" "${info}")
expect("help" "${getVersion}" 2 "^$" "bad log setting \"help\"[^\n]*\n${usage}" "ZetUnknown")
expect("warning@NoSuchCategory" "${getVersion}" 2 "^$" "bad log setting \"warning@NoSuchCategory\"" "ZetUnknown")
# A setting changes what standard error shows of the driver, not standard output.
expect("debug" "${getVersion}" 0 "${versionLine}" "${debug}\"debug\" +\\[ [^\n]*\n.*${info}" "")
expect("warning =debug@App" "${getVersion}" 0 "${versionLine}" "${debug}\"warning =debug@App\"" "${info}")
expect("error" "${getVersion}" 0 "${versionLine}" "" "${info}|${debug}")
expect("-info" "${getVersion}" 0 "${versionLine}" "" "${info}|${debug}")
# No input: the end comes at once, and so does exit status 0 with nothing written.
expect("" "" 0 "^$" "${info}" "")
# A page's session: each line answered in order, a bad one with an error, and
# every line out JSON; the end of input stops the started engine.
set(session "{\"call\": \"start\"}\n{\"call\": \"isStarted\"\n{\"call\": \"isStarted\"}\n")
expect("" "${session}" 0 "\\{\"return\":true\\}\n(.*\n)?\\{\"error\":\"not a JSON text\"\\}\n(.*\n)?\\{\"return\":true\\}\n"
       "${info}" "")
# NORVU_PLUGIN names the module loaded: one that is not there ends the driver before any page line.
set(ENV{NORVU_PLUGIN} "${home}/no-such-module.so")
expect("" "${getVersion}" 1 "^$" "the plug-in could not be loaded: [^\n]*no-such-module\\.so" "")
unset(ENV{NORVU_PLUGIN})
file(REMOVE_RECURSE "${home}")
