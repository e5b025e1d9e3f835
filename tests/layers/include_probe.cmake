# cmake -DCXX=<compiler> -DINCLUDES=<dirs> -DHEADER=<header>
#       -DEXPECTED=accepted|refused -P include_probe.cmake
# Compiles a file holding only `#include "<HEADER>"` with the include
# directories given and nothing else of the tree. "refused" passes only
# when the compiler stops because it cannot find that header: any other
# error would prove nothing about the view.
set(probe $ENV{TMPDIR}/probe.cpp)
file(WRITE ${probe} "#include \"${HEADER}\"\n")
set(flags -std=c++20 -D_GNU_SOURCE -fsyntax-only)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
execute_process(COMMAND ${CXX} ${flags} ${probe}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECTED STREQUAL "accepted")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile in this view:\n${out}")
  endif()
elseif(EXPECTED STREQUAL "refused")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} compiled, but this view must not reach it")
  endif()
  string(FIND "${out}" "${HEADER}" at)
  if(at EQUAL -1 OR NOT out MATCHES "No such file|file not found")
    message(FATAL_ERROR "${HEADER} failed for another reason than a missing file:\n${out}")
  endif()
else()
  message(FATAL_ERROR "EXPECTED is accepted or refused, not '${EXPECTED}'")
endif()
