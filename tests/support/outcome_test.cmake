# cmake -DTOY=<program> -DMODULE=<test_outcome.cmake> -DTREE=<build tree>
#       -DCTEST=<ctest> -P outcome_test.cmake
#
# 1. Registers the toy program (tests/support/outcome_toy.cpp) in a small
#    CTest project of its own, once per selection of its cases, with the
#    suite's own outcome rule, runs ctest there and checks the verdict of
#    each: a failed case is Failed whatever skipped beside it, a program
#    whose every case skipped is Skipped, one whose other cases passed is
#    Passed.
# 2. Checks that no test of the build tree reports skips by a pattern on its
#    output (SKIP_REGULAR_EXPRESSION), which would make a program with a
#    skipped and a failed case "skipped".
foreach(v TOY MODULE TREE CTEST)
  if(NOT ${v})
    message(FATAL_ERROR "outcome_test.cmake: ${v} is not set")
  endif()
endforeach()
set(work "$ENV{TMPDIR}/outcome")
file(REMOVE_RECURSE "${work}")

# name | the cases it runs | the verdict CTest must give
set(cases
  "skip_and_fail|Toy.Skips:Toy.Fails|Failed"
  "skip_after_a_failure|Toy.SkipsAfterAFailure|Failed"
  "pass_skip_and_fail|Toy.Passes:Toy.Skips:Toy.Fails|Failed"
  "only_skips|Toy.Skips|Skipped"
  "nothing_selected|Toy.NoSuchCase|Skipped"
  "pass_and_skip|Toy.Passes:Toy.Skips|Passed"
  "only_passes|Toy.Passes|Passed")

set(project "cmake_minimum_required(VERSION 3.25)\nproject(outcome NONE)\nenable_testing()\n")
string(APPEND project "include(\"${MODULE}\")\n")
foreach(c ${cases})
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 filter)
  string(APPEND project "add_test(NAME ${name} COMMAND \"${TOY}\" --gtest_filter=${filter})\n")
  string(APPEND project "tech_cli_test_outcome(${name})\n")
endforeach()
file(WRITE "${work}/src/CMakeLists.txt" "${project}")

execute_process(COMMAND ${CMAKE_COMMAND} -S "${work}/src" -B "${work}/build"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the toy project failed:\n${out}")
endif()
execute_process(COMMAND ${CTEST} --test-dir "${work}/build"
  RESULT_VARIABLE ctest_rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")

set(failures)
foreach(c ${cases})
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 2 want)
  # " 1/7 Test #1: skip_and_fail ......***Failed    0.01 sec"
  if(NOT out MATCHES "Test +#[0-9]+: ${name} \\.+[ *]*([A-Za-z]+)")
    list(APPEND failures "${name}: no verdict in ctest's output")
  elseif(NOT CMAKE_MATCH_1 STREQUAL want)
    list(APPEND failures "${name}: CTest says ${CMAKE_MATCH_1}, should say ${want}")
  endif()
endforeach()
if(ctest_rc EQUAL 0)
  list(APPEND failures "ctest exited 0 although cases failed")
endif()

execute_process(COMMAND ${CTEST} --test-dir "${TREE}" --show-only=json-v1
  RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TREE} failed:\n${err}")
endif()
string(JSON count LENGTH "${listing}" tests)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON test GET "${listing}" tests ${i})
  string(JSON name GET "${test}" name)
  string(JSON nprops ERROR_VARIABLE none LENGTH "${test}" properties)
  if(none OR nprops EQUAL 0)
    continue()
  endif()
  math(EXPR plast "${nprops} - 1")
  foreach(j RANGE ${plast})
    string(JSON prop GET "${test}" properties ${j} name)
    if(prop STREQUAL "SKIP_REGULAR_EXPRESSION")
      list(APPEND failures "${name} reports skips by a pattern on its output")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " failures)
  message(FATAL_ERROR "the suite's outcome rule does not hold:\n  ${failures}")
endif()
message("all ${count} tests of the tree report skips by exit code; "
        "the toy's verdicts are as they should be")
