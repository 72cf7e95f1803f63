# Tests of the house plan (label "arch"): the target graph has no cycle and
# no arrow from product code to the testing kit, a test program or a
# simulator (cmake/target-graph.cmake). Included after every folder is added.

# Every target defined in `dir` or below.
function(qv_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qv_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

qv_targets_under(${PROJECT_SOURCE_DIR}/sim sim_targets)
list(JOIN sim_targets "," sim_list)
set(script ${PROJECT_SOURCE_DIR}/cmake/target-graph.cmake)
set(work ${CMAKE_BINARY_DIR}/arch)

add_test(NAME arch_target_graph
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${work}
          -DSIM_TARGETS=${sim_list} -DQV_BENCH=${QV_BENCH} -P ${script})
set_tests_properties(arch_target_graph PROPERTIES LABELS arch TIMEOUT 300)

# The check itself must see the faults it is there for.
file(WRITE ${work}/fixtures/cycle.dot [=[
digraph "t" {
    "node0" [ label = "quorvanta_link", shape = octagon ];
    "node1" [ label = "quorvanta_objects", shape = octagon ];
    "node2" [ label = "Threads::Threads", shape = septagon ];
    "node0" -> "node1" // quorvanta_link -> quorvanta_objects
    "node1" -> "node0" // quorvanta_objects -> quorvanta_link
    "node1" -> "node2"
}
]=])
file(WRITE ${work}/fixtures/upward.dot [=[
digraph "t" {
    "node0" [ label = "updater_flows", shape = octagon ];
    "node1" [ label = "testing_kit", shape = octagon ];
    "node2" [ label = "modsim", shape = octagon ];
    "node3" [ label = "updater_flows_tests", shape = egg ];
    "node0" -> "node1"
    "node0" -> "node2"
    "node3" -> "node0"
    "node3" -> "node2"
}
]=])
add_test(NAME arch_target_graph_sees_a_cycle
  COMMAND ${CMAKE_COMMAND} -DDOT=${work}/fixtures/cycle.dot -DSIM_TARGETS=modsim -P ${script})
add_test(NAME arch_target_graph_sees_upward_arrows
  COMMAND ${CMAKE_COMMAND} -DDOT=${work}/fixtures/upward.dot -DSIM_TARGETS=modsim -P ${script})
set_tests_properties(arch_target_graph_sees_a_cycle PROPERTIES LABELS arch
  PASS_REGULAR_EXPRESSION "in or above a cycle: quorvanta_link, quorvanta_objects\n")
set_tests_properties(arch_target_graph_sees_upward_arrows PROPERTIES LABELS arch
  PASS_REGULAR_EXPRESSION "updater_flows -> testing_kit\n *updater_flows -> modsim\n")
