# cmake -DPROGRAM=<GoogleTest program> -DFILTER=<pattern:pattern:...> -P this
# Fails when a pattern of the --gtest_filter FILTER names none of PROGRAM's
# cases (a case renamed or removed in C++), naming the pattern.
string(REPLACE ":" ";" _patterns "${FILTER}")
set(_unmatched "")
foreach(_pattern IN LISTS _patterns)
  execute_process(COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_filter=${_pattern}"
                  OUTPUT_VARIABLE _listed RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests ended with ${_status}")
  endif()
  # A case is listed indented under its suite.
  if(NOT _listed MATCHES "\n  [^ \n]")
    list(APPEND _unmatched "${_pattern}")
  endif()
endforeach()
if(_unmatched)
  list(JOIN _unmatched "\n  " _unmatched)
  message(FATAL_ERROR "patterns that name no case of ${PROGRAM}:\n  ${_unmatched}")
endif()
list(LENGTH _patterns _count)
message(STATUS "each of the ${_count} patterns names a case")
