# Runs the probe linked with -ffast-math and its normally linked twin: the
# first must start with flush-to-zero on (else the check proves nothing),
# the second with it off, and both must print the same bits. With SUBPROJECT
# also compares a consumer that builds the library from source with -ffast-math
# in all its flags (see configure_guard.cmake).
# Usage: cmake "-DEMULATOR=..." -DFAST=... -DPLAIN=... -P check_fast_math_link.cmake
function(probe program expected_flush out_var)
  execute_process(COMMAND ${EMULATOR} ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} failed (${rc}): ${out}${err}")
  endif()
  if(NOT out MATCHES "flush-to-zero at start: ${expected_flush}\n")
    message(FATAL_ERROR "${program}: expected flush-to-zero ${expected_flush} at start, got:\n${out}")
  endif()
  if(NOT out MATCHES "bits: ([0-9a-f]+)")
    message(FATAL_ERROR "${program} printed no bits:\n${out}")
  endif()
  set(${out_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

probe(${PLAIN} off plain_bits)
probe(${FAST} on fast_bits)
if(NOT fast_bits STREQUAL plain_bits)
  message(FATAL_ERROR "linked with -ffast-math the inversion gives other bits: ${fast_bits}, not ${plain_bits}")
endif()
message(STATUS "same bits with and without a -ffast-math link: ${plain_bits}")
