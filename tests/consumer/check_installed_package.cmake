# Installs the build in MATRIX_BUILD_DIR into a scratch prefix, then builds and
# runs the consumer project, and the same source through pkg-config, against
# that prefix alone. PKG_CONFIG may be empty (not found).
foreach(var MATRIX_BUILD_DIR MATRIX_VERSION CONSUMER_SOURCE_DIR WORK_DIR CXX_COMPILER GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run(${CMAKE_COMMAND} --install ${MATRIX_BUILD_DIR} --prefix ${prefix})
check_installed_tree(${prefix})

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
expect_consumer_output("the find_package consumer")

# SameMajorVersion: another major version is refused.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/build-v2 -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DMATRIX_REQUIRED_VERSION=2.0
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "find_package(matrix 2.0) accepted the installed 1.x package")
endif()

if(PKG_CONFIG)
  check_pkg_config_consumer(${PKG_CONFIG} ${prefix} ${CXX_COMPILER} ${CONSUMER_SOURCE_DIR}/main.cpp ${WORK_DIR})
else()
  message(STATUS "pkg-config not found: matrix.pc is installed but not tried")
endif()
message(STATUS "installed package used by the consumer: ${run_output}")
