# Installs the build in MATRIX_BUILD_DIR into a scratch prefix, then builds and
# runs the consumer project against that prefix alone.
foreach(var MATRIX_BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR CXX_COMPILER GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${MATRIX_BUILD_DIR} --prefix ${prefix})

# The public header and the package, and nothing internal.
foreach(file include/matrix/matrix.hpp)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(name matrixConfig.cmake matrixConfigVersion.cmake matrixTargets.cmake)
  string(REGEX MATCH "[^;]*/cmake/matrix/${name}" found "${installed}")
  if(NOT found)
    message(FATAL_ERROR "package file not installed: ${name} (installed: ${installed})")
  endif()
endforeach()
if(installed MATCHES "invert\\.hpp|matrix_internal")
  message(FATAL_ERROR "internal parts installed: ${installed}")
endif()
# The exactness flags belong to the library's own compile, not to its users.
file(GLOB_RECURSE target_files ${prefix}/*/matrixTargets*.cmake)
foreach(f ${target_files})
  file(READ ${f} text)
  if(text MATCHES "fp-contract|fast-math|INTERFACE_COMPILE_OPTIONS")
    message(FATAL_ERROR "${f} passes compile options on to consumers")
  endif()
endforeach()

set(consumer_build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${consumer_build} -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${consumer_build})
run(${consumer_build}/consumer)
# The rounded doubles of [[4/3, -2/3], [-2/3, 4/3]].
set(expected "1.3333333333333333 -0.66666666666666663 -0.66666666666666663 1.3333333333333333\n")
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "consumer printed '${run_output}', expected '${expected}'")
endif()

# SameMajorVersion: another major version is refused.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/build-v2 -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DMATRIX_REQUIRED_VERSION=2.0
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "find_package(matrix 2.0) accepted the installed 1.x package")
endif()
message(STATUS "installed package used by the consumer: ${run_output}")
