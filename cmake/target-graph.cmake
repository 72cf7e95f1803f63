# Checks the graph of CMake targets: no cycle, and no arrow from a product
# target (quorvanta_*, updater_*, Updater; not their *_tests) to the testing
# kit, a test program or a simulator.
#
#   cmake -DSOURCE_DIR=<src> -DWORK_DIR=<empty dir> -DSIM_TARGETS=<a,b,...>
#         [-DQV_BENCH=ON|OFF] -P target-graph.cmake
#     configures a fresh tree in WORK_DIR with --graphviz and checks it;
#   cmake -DDOT=<file> -DSIM_TARGETS=<...> -P target-graph.cmake
#     checks a graph already written.
# Fails (FATAL_ERROR) naming every offending arrow or the targets in a cycle.
cmake_minimum_required(VERSION 3.25)
# Lists travel as "a,b,c" (a ";" would split the test's command line).
string(REPLACE "," ";" SIM_TARGETS "${SIM_TARGETS}")

if(NOT DOT)
  set(DOT ${WORK_DIR}/graph/targets.dot)
  file(REMOVE_RECURSE ${WORK_DIR}/graph ${WORK_DIR}/tree)
  file(MAKE_DIRECTORY ${WORK_DIR}/graph)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/tree -G Ninja --graphviz=${DOT}
            -DQV_BENCH=${QV_BENCH} -DQV_FUZZ=OFF
    RESULT_VARIABLE configured OUTPUT_QUIET ERROR_VARIABLE errors)
  file(REMOVE_RECURSE ${WORK_DIR}/tree)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring for the target graph failed:\n${errors}")
  endif()
endif()

file(STRINGS ${DOT} lines)
set(nodes)
set(edges)  # "from>to" by label
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*\"(node[0-9]+)\" \\[ label = \"([^\"]+)\"")
    set(label_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    list(APPEND nodes "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^[ \t]*\"(node[0-9]+)\" -> \"(node[0-9]+)\"")
    list(APPEND edges "${CMAKE_MATCH_1}>${CMAKE_MATCH_2}")
  endif()
endforeach()
if(NOT nodes)
  message(FATAL_ERROR "no targets in ${DOT}")
endif()

# Arrows by label; out_<label> lists where a target points.
set(arrows)
foreach(edge IN LISTS edges)
  string(REPLACE ">" ";" pair "${edge}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  set(from "${label_${from}}")
  set(to "${label_${to}}")
  list(APPEND arrows "${from}>${to}")
  list(APPEND out_${from} "${to}")
endforeach()

set(faults)
foreach(arrow IN LISTS arrows)
  string(REPLACE ">" ";" pair "${arrow}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(NOT from MATCHES "^(quorvanta_|updater_|Updater$)" OR from MATCHES "_tests$")
    continue()
  endif()
  list(FIND SIM_TARGETS "${to}" sim)
  if(to STREQUAL "testing_kit" OR to MATCHES "_tests$" OR NOT sim EQUAL -1)
    list(APPEND faults "${from} -> ${to}")
  endif()
endforeach()

# Cycles: take away, again and again, every target whose arrows all lead to
# targets already taken; whatever stays lies on or above a cycle.
set(left ${nodes})
list(REMOVE_DUPLICATES left)
set(taken)
while(TRUE)
  set(progress FALSE)
  set(still)
  foreach(node IN LISTS left)
    set(ready TRUE)
    foreach(to IN LISTS out_${node})
      list(FIND taken "${to}" at)
      if(at EQUAL -1)
        set(ready FALSE)
      endif()
    endforeach()
    if(ready)
      list(APPEND taken "${node}")
      set(progress TRUE)
    else()
      list(APPEND still "${node}")
    endif()
  endforeach()
  set(left ${still})
  if(NOT progress OR NOT left)
    break()
  endif()
endwhile()
if(left)
  list(JOIN left ", " names)
  list(APPEND faults "in or above a cycle: ${names}")
endif()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "target graph ${DOT}:\n  ${text}")
endif()
list(LENGTH nodes count)
message(STATUS "target graph: ${count} targets, no cycle, no arrow from product code to tests or simulators")
