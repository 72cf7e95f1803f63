# Run by ctest (see netns.cmake): lists the program's Netns* tests and adds one
# ctest test per test, run through the namespace runner.
if(NOT EXISTS "${QV_NETNS_PROGRAM}")
  return()
endif()
execute_process(
  COMMAND "${QV_NETNS_PROGRAM}" --gtest_list_tests --gtest_filter=Netns*
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result
  TIMEOUT 10)
if(NOT result EQUAL 0)
  add_test(netns_listing_failed "${QV_NETNS_PROGRAM}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  # Comments after a test name (" # GetParam() = ...") are not part of it.
  string(REGEX REPLACE " +#.*$" "" line "${line}")
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)$" AND suite)
    set(name "${suite}.${CMAKE_MATCH_1}")
    add_test("${name}" "${QV_NETNS_RUN}" "${QV_NETNS_PROGRAM}" "--gtest_filter=${name}")
    set_tests_properties("${name}" PROPERTIES
      LABELS "${QV_NETNS_LABELS}"
      TIMEOUT "${QV_NETNS_TIMEOUT}"
      WORKING_DIRECTORY "${QV_NETNS_DIR}"
      SKIP_RETURN_CODE 77
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endforeach()
