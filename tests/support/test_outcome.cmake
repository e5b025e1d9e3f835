# How a test program tells CTest its verdict: 1 when a case failed, 0 when
# at least one passed and none failed, and this code when none passed and
# none failed (every selected case skipped). Programs of the suite get it
# from the shared main in tests/support/test_main.cpp.
set(TECH_CLI_TEST_SKIP_CODE 77)

# tech_cli_test_outcome(<test>...): CTest reads the skip code of each test.
function(tech_cli_test_outcome)
  set_tests_properties(${ARGN} PROPERTIES SKIP_RETURN_CODE ${TECH_CLI_TEST_SKIP_CODE})
endfunction()
