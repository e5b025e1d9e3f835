# Configures the outside project in subproject/, which adds the tech-cli
# source tree with add_subdirectory; builds its program (and so the
# library); runs it. The program checks the version its header says and
# that the library it runs with is the one built below the project's tree,
# and registers a command. As a subproject, tech-cli leaves its test suite
# and its packaging out of the parent's tree.
#
#   cmake -DTECH_CLI_SOURCE=DIR -DWORK=DIR -DGENERATOR=NAME -DC_COMPILER=CC
#         -DCXX_COMPILER=CXX -DVERSION=X.Y.Z -P subproject_test.cmake
cmake_minimum_required(VERSION 3.25)

foreach(arg TECH_CLI_SOURCE WORK GENERATOR C_COMPILER CXX_COMPILER VERSION)
  if(NOT ${arg})
    message(FATAL_ERROR "subproject_test.cmake: -D${arg}= is missing")
  endif()
endforeach()

set(build ${WORK}/build)
set(tmp ${WORK}/tmp)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${tmp})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  message(STATUS "${what}: ok")
endfunction()

run("configure" ${CMAKE_COMMAND} -S ${TECH_CLI_SOURCE}/tests/integration/subproject -B ${build}
    -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DTECH_CLI_SOURCE=${TECH_CLI_SOURCE})
run("build" ${CMAKE_COMMAND} --build ${build} --target parent_program -j 4)
run("program" ${CMAKE_COMMAND} -E env TMPDIR=${tmp} ${build}/parent_program ${VERSION} ${build})

# The parent's packaging and tests are the parent's own.
if(EXISTS ${build}/CPackConfig.cmake)
  message(FATAL_ERROR "the subproject wrote the parent's CPackConfig.cmake")
endif()
if(EXISTS ${build}/tech-cli/tests)
  message(FATAL_ERROR "the subproject configured its test suite in the parent's tree")
endif()
