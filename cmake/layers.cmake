# One static library per layer, built from every source file in its folder.
# Tests (*_test.cpp) in that folder form one test program per layer; fuzz
# targets (*_fuzz.cpp) are built when QV_FUZZ is on. Otherwise each fuzz
# target is built as <target>_replay, which the test <target>_corpus runs on
# the target's kept corpus (fuzz/<target>/ in the folder): its seeds and every
# input that once made it fail.
#
# A layer's headers are reached only through its include root, a folder in
# the build tree that holds one link named after the layer's prefix (for
# example build/include/quorvanta_link/link -> lib/link). A target sees the
# roots of the layers it depends on and no others, so including a header of a
# layer that is not a declared dependency fails to compile.
#
#   qv_layer(NAME <target> DIR <dir> PREFIX <include prefix> [DEPS <target>...]
#            [EXCLUDE <file>...] [TEST_DEPS <target>...] [TEST_LABELS <label>...])
include(${CMAKE_CURRENT_LIST_DIR}/netns.cmake)

# qv_include_root(<out-var> <key> <prefix> <dir>): makes the include root
# <build>/include/<key> in which "<prefix>/x.h" names <dir>/x.h.
function(qv_include_root out key prefix dir)
  set(root ${CMAKE_BINARY_DIR}/include/${key})
  get_filename_component(parent ${root}/${prefix} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${root}/${prefix})
    file(CREATE_LINK ${dir} ${root}/${prefix} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

function(qv_layer)
  cmake_parse_arguments(L "" "NAME;DIR;PREFIX" "DEPS;EXCLUDE;TEST_DEPS;TEST_LABELS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${L_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(tests)
  set(fuzzers)
  foreach(f IN LISTS sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${f})
    endif()
  endforeach()
  list(REMOVE_ITEM sources ${tests} ${fuzzers})
  foreach(x IN LISTS L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/${x}$")
  endforeach()

  # A layer whose folder holds no code yet is an interface library.
  if(sources)
    add_library(${L_NAME} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${L_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  qv_include_root(root ${L_NAME} ${L_PREFIX} ${dir})
  target_include_directories(${L_NAME} ${scope} ${root})
  target_link_libraries(${L_NAME} ${scope} ${L_DEPS} Threads::Threads)

  if(tests)
    add_executable(${L_NAME}_tests ${tests})
    target_link_libraries(${L_NAME}_tests PRIVATE ${L_NAME} ${L_TEST_DEPS} GTest::gmock_main)
    target_compile_definitions(${L_NAME}_tests PRIVATE
      QV_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
      QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # gtest_discover_tests passes its properties through two levels of list
    # splitting, so each test gets one label: the layer's own (e.g. "threaded")
    # or else the layer's name.
    set(labels ${L_NAME})
    if(L_TEST_LABELS)
      set(labels ${L_TEST_LABELS})
    endif()
    gtest_discover_tests(${L_NAME}_tests DISCOVERY_MODE PRE_TEST
      TEST_FILTER ${QV_NETNS_EXCLUDE}
      PROPERTIES LABELS "${labels}" TIMEOUT 120)
    # Network tests (suites named Netns*) run inside a private namespace.
    qv_netns_tests(${L_NAME}_tests LABELS ${labels})
  endif()

  if(QV_FUZZ)
    foreach(f IN LISTS fuzzers)
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${fname} PRIVATE ${L_NAME})
    endforeach()
  else()
    foreach(f IN LISTS fuzzers)
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname}_replay ${f} ${PROJECT_SOURCE_DIR}/testing/fuzz_replay_main.cpp)
      target_link_libraries(${fname}_replay PRIVATE ${L_NAME})
      add_test(NAME ${fname}_corpus COMMAND ${fname}_replay ${dir}/fuzz/${fname})
      set_tests_properties(${fname}_corpus PROPERTIES LABELS ${L_NAME} TIMEOUT 120)
    endforeach()
  endif()
endfunction()
