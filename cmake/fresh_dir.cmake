# cmake -DDIR=<folder> -P fresh_dir.cmake: empties the folder (creating it
# when absent), so that a test's TMPDIR holds nothing from an earlier run.
if(NOT DIR)
  message(FATAL_ERROR "fresh_dir.cmake: DIR is not set")
endif()
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
