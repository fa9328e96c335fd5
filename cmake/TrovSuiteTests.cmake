# trov_suite_tests(<target> LABEL <label> TIMEOUT <s> [FIXTURE <fixture>]
#                  [ENVIRONMENT <NAME=value>] [SOURCE_DIR <dir>])
# Registers a GoogleTest program's tests with CTest a suite at a time: one
# CTest test per suite (named "Suite.*"), which runs the suite's tests in
# one process; a suite of more than 8 tests runs in parts ("Suite.* (1/3)"),
# so that no process runs for long. The tests are listed when CTest starts,
# after the program is built (as gtest_discover_tests' PRE_TEST mode does);
# the list is kept until the program changes. A part's timeout is TIMEOUT
# for each of its tests.
set(TROV_SUITE_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TrovSuiteTestsList.cmake)

function(trov_suite_tests target)
  cmake_parse_arguments(S "" "LABEL;TIMEOUT;FIXTURE;ENVIRONMENT;SOURCE_DIR" "" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(include_file "${base}_suites_include.cmake")
  set(tests_file "${base}_suites.cmake")
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${tests_file}]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    include([==[${TROV_SUITE_TESTS_SCRIPT}]==])\n"
    "    trov_suite_tests_list(\n"
    "      PROGRAM [==[$<TARGET_FILE:${target}>]==]\n"
    "      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      OUTPUT [==[${tests_file}]==]\n"
    "      LABEL [==[${S_LABEL}]==]\n"
    "      TIMEOUT [==[${S_TIMEOUT}]==]\n"
    "      FIXTURE [==[${S_FIXTURE}]==]\n"
    "      ENVIRONMENT [==[${S_ENVIRONMENT}]==]\n"
    "      SOURCE_DIR [==[${S_SOURCE_DIR}]==]\n"
    "      MOST 8)\n"
    "  endif()\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
