# The short commit hash is taken from git when the build is configured.
find_package(Git QUIET)
set(LUMIVANE_COMMIT "0000000")
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _commit_rc
    ERROR_QUIET)
  if(_commit_rc EQUAL 0 AND _commit MATCHES "^[0-9a-f]+$")
    # --short widens the hash when seven digits are ambiguous; the app shows exactly seven.
    string(SUBSTRING "${_commit}" 0 7 LUMIVANE_COMMIT)
  endif()
endif()

# Windows' version resource holds four 16-bit numbers: 2026.10.26-5 is 2026,10,26,5.
if(LUMIVANE_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(-([0-9]+))?$")
  set(_build 0)
  if(CMAKE_MATCH_5)
    set(_build ${CMAKE_MATCH_5})
  endif()
  set(LUMIVANE_VERSION_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},${_build}")
elseif(WIN32)
  message(FATAL_ERROR "LUMIVANE_VERSION '${LUMIVANE_VERSION}' is not YEAR.MONTH.DAY[-N], "
    "which Windows' version resource needs")
endif()
