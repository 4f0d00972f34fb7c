# Source lists are globbed per folder so that a new file in a folder needs no
# edit of the build: one file per type, named after it.
function(sayloom_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.hpp)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# One GoogleTest program per test folder; LABEL is unit, integration, e2e or gui.
# LOAD_TESTS names (as a GoogleTest filter) the tests that load the machine
# themselves against a server's own time limits: CTest gives each of them
# four slots, so that the tests beside it cannot starve it past those limits.
# A suite named ...Peer is the other process of a test, which starts the
# program again with that suite as its filter: it is no test of its own.
function(sayloom_test_folder name folder label)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "LOAD_TESTS" "")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  sayloom_warnings(${name})
  target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} SayloomTestSupport GTest::gmock GTest::gtest_main)
  if(arg_LOAD_TESTS)
    gtest_discover_tests(${name}
      TEST_FILTER "-${arg_LOAD_TESTS}:*Peer.*"
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${name}
      TEST_FILTER "${arg_LOAD_TESTS}"
      PROPERTIES LABELS ${label} PROCESSORS 4
      DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name}
      TEST_FILTER "-*Peer.*"
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
