# One static library per layer, built from every source file in its folders.
# Tests (*_test.cpp) in those folders form one test program per layer;
# fuzz targets (*_fuzz.cpp) are built when QV_FUZZ is on.
#
#   qv_layer(NAME <target> DIRS <dir>... [DEPS <target>...] [EXCLUDE <file>...]
#            [TEST_DEPS <target>...] [TEST_LABELS <label>...])
include(${CMAKE_CURRENT_LIST_DIR}/netns.cmake)

function(qv_layer)
  cmake_parse_arguments(L "" "NAME" "DIRS;DEPS;EXCLUDE;TEST_DEPS;TEST_LABELS" ${ARGN})
  set(sources)
  set(tests)
  set(fuzzers)
  foreach(dir IN LISTS L_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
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

  # A layer whose folders hold no code yet is an interface library.
  if(sources)
    add_library(${L_NAME} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${L_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${L_NAME} ${scope} ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/updater ${PROJECT_SOURCE_DIR})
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
  endif()
endfunction()
