# Network tests run inside a private network namespace (scripts/netns-run:
# lo, and a veth pair 192.0.2.1 <-> 192.0.2.2 carrying the multicast routes),
# so that nothing they send leaves this machine.
#
# Convention: a GoogleTest suite whose name starts with "Netns" is a network
# test. qv_netns_tests registers each such test of a program with ctest as
#   scripts/netns-run <program> --gtest_filter=<Suite>.<Test>
# (each test in its own namespace, so tests running side by side never share
# ports), labelled "netns" plus the given labels. A machine that cannot make a
# namespace reports them as skipped (exit 77). The tests themselves refuse to
# send outside such a namespace (see testing/netns.h).
#
# The program's ordinary discovery must leave these tests out: pass
# QV_NETNS_EXCLUDE as its TEST_FILTER.
#
#   qv_netns_tests(<test target> [LABELS <label>...] [TIMEOUT <seconds>])
set(QV_NETNS_RUN "${CMAKE_CURRENT_LIST_DIR}/../scripts/netns-run")
set(QV_NETNS_EXCLUDE "-Netns*")
set(QV_NETNS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/netns-add-tests.cmake")

function(qv_netns_tests target)
  cmake_parse_arguments(N "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT N_TIMEOUT)
    set(N_TIMEOUT 120)
  endif()
  get_filename_component(runner "${QV_NETNS_RUN}" ABSOLUTE)
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${target}_netns_include.cmake")
  # The list of tests is read from the program when ctest starts, as
  # gtest_discover_tests does in PRE_TEST mode.
  file(GENERATE OUTPUT "${include}" CONTENT
"set(QV_NETNS_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(QV_NETNS_RUN [==[${runner}]==])
set(QV_NETNS_LABELS [==[netns;${N_LABELS}]==])
set(QV_NETNS_TIMEOUT ${N_TIMEOUT})
set(QV_NETNS_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
include([==[${QV_NETNS_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()
