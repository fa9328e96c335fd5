# Run by CTest (see TrovSuiteTests.cmake): lists a test program's tests and
# writes a CTest file that registers them a suite, or a part of a suite, at
# a time.

# A bracket argument that holds any text (it may hold "]=]" itself).
function(trov_suite_bracket text out)
  set(eq "==")
  while(text MATCHES "]${eq}]")
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${text}]${eq}]" PARENT_SCOPE)
endfunction()

function(trov_suite_tests_list)
  cmake_parse_arguments(L "" "PROGRAM;WORKING_DIRECTORY;OUTPUT;LABEL;TIMEOUT;FIXTURE;ENVIRONMENT;SOURCE_DIR;MOST" "" ${ARGN})
  execute_process(COMMAND "${L_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${L_WORKING_DIRECTORY}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${L_PROGRAM} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
  endif()

  # Suite lines start in the first column and end in a dot, after which a
  # typed suite carries a comment; test lines are indented, and a value of
  # a parameterized test follows its name as a comment.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    if(NOT suite STREQUAL "" AND line MATCHES "^  ([^ ]+)")
      list(APPEND "tests_${suite}" "${suite}.${CMAKE_MATCH_1}")
    elseif(line MATCHES "^([^ #]+)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set("tests_${suite}")
    else()
      set(suite)
    endif()
  endforeach()

  trov_suite_bracket("${L_PROGRAM}" program)
  trov_suite_bracket("${L_WORKING_DIRECTORY}" workdir)
  trov_suite_bracket("${L_ENVIRONMENT}" environment)
  trov_suite_bracket("TROV_SOURCE_DIR=set:${L_SOURCE_DIR}" source_dir)
  set(fixture)
  if(L_FIXTURE)
    set(fixture " FIXTURES_REQUIRED ${L_FIXTURE}")
  endif()
  set(out "")
  foreach(suite IN LISTS suites)
    # A suite of more than MOST tests runs in parts of about equal size.
    list(LENGTH "tests_${suite}" count)
    if(count EQUAL 0)
      continue()
    endif()
    math(EXPR parts "(${count} + ${L_MOST} - 1) / ${L_MOST}")
    foreach(part RANGE 1 ${parts})
      math(EXPR first "(${part} - 1) * ${count} / ${parts}")
      math(EXPR length "${part} * ${count} / ${parts} - ${first}")
      if(parts EQUAL 1)
        set(name "${suite}.*")
        set(filter "${suite}.*")
      else()
        set(name "${suite}.* (${part}/${parts})")
        list(SUBLIST "tests_${suite}" ${first} ${length} chosen)
        string(JOIN ":" filter ${chosen})
      endif()
      math(EXPR timeout "${L_TIMEOUT} * ${length}")
      trov_suite_bracket("${name}" name)
      trov_suite_bracket("--gtest_filter=${filter}" filter)
      # The larger parts start first; a part whose every test was skipped
      # shows as skipped.
      string(APPEND out
        "add_test(${name} ${program} ${filter})\n"
        "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${workdir}"
        " SKIP_REGULAR_EXPRESSION [==[\\[  PASSED  \\] 0 tests\\.]==]"
        " LABELS ${L_LABEL} TIMEOUT ${timeout} COST ${length}${fixture}"
        " ENVIRONMENT ${environment} ENVIRONMENT_MODIFICATION ${source_dir})\n")
    endforeach()
  endforeach()
  file(WRITE "${L_OUTPUT}" "${out}")
endfunction()
