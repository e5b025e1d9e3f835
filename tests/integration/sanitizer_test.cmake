# Checks that a build configured with TECH_CLI_SANITIZE carries the
# instrumentation in every file given: each one refers to (or, with a
# statically linked runtime, defines) the entry point of each sanitizer's
# runtime. A build that quietly lost its instrumentation would pass the
# sanitizer runs without checking anything.
#
#   cmake -DNM=nm -DSANITIZE=address,undefined -DFILES=a;b;c -P sanitizer_test.cmake
cmake_minimum_required(VERSION 3.25)

foreach(arg NM SANITIZE FILES)
  if(NOT ${arg})
    message(FATAL_ERROR "sanitizer_test.cmake: -D${arg}= is missing")
  endif()
endforeach()

set(symbol_address "__asan_init")
set(symbol_undefined "__ubsan_handle_")
set(symbol_thread "__tsan_init")

string(REPLACE "," ";" kinds "${SANITIZE}")
set(missing)
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${NM} ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE symbols
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${file} failed (${rc}): ${err}")
  endif()
  foreach(kind IN LISTS kinds)
    string(FIND "${symbols}" " ${symbol_${kind}}" at)
    if(at EQUAL -1)
      list(APPEND missing "${file}: no ${kind} instrumentation (${symbol_${kind}})")
    endif()
  endforeach()
endforeach()
if(missing)
  list(JOIN missing "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH FILES count)
message(STATUS "${count} files instrumented for ${SANITIZE}")
