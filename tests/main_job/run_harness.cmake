# cmake "-DCOMMAND=<program;args...>" -DEXPECTED_STATUS=<n> -DEXPECTED_OUTPUT=<regex> -P run_harness.cmake
# Runs the harness and checks both its exit status and its summary line, so that
# neither a crash after the summary nor a script that ran no step passes.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${COMMAND} OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result
  TIMEOUT 240)
message("${output}${errors}")
if(NOT result STREQUAL "${EXPECTED_STATUS}")
  message(FATAL_ERROR "exit status '${result}', expected ${EXPECTED_STATUS}")
endif()
if(NOT output MATCHES "${EXPECTED_OUTPUT}")
  message(FATAL_ERROR "the output lacks '${EXPECTED_OUTPUT}'")
endif()
