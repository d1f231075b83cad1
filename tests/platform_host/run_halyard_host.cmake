# Runs halyard-host and checks its stdout byte for byte and its exit status.
# -DHOST=... -DARGS=a;b;c -DEXPECTED_OUT_HEX=<hex of stdout> -DEXPECTED_RC=n
execute_process(COMMAND ${HOST} ${ARGS}
  OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/stdout-${NAME}.bin
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
file(READ ${CMAKE_CURRENT_BINARY_DIR}/stdout-${NAME}.bin out HEX)
if(NOT rc EQUAL EXPECTED_RC)
  message(FATAL_ERROR "exit status ${rc}, expected ${EXPECTED_RC}; stderr: ${err}")
endif()
if(NOT out STREQUAL EXPECTED_OUT_HEX)
  message(FATAL_ERROR "stdout (hex) ${out}\nexpected     ${EXPECTED_OUT_HEX}\nstderr: ${err}")
endif()
