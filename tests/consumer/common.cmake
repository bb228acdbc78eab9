# Shared by the package checks: running commands and what an installed tree
# must hold and do.

# What the consumer (main.cpp) prints: the rounded doubles of
# [[4/3, -2/3], [-2/3, 4/3]], then the pivots try_invert_matrix reports for
# that matrix and for a zero one.
set(consumer_expected
    "1.3333333333333333 -0.66666666666666663 -0.66666666666666663 1.3333333333333333 pivots 2 0\n")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_consumer_output what)
  if(NOT run_output STREQUAL consumer_expected)
    message(FATAL_ERROR "${what} printed '${run_output}', expected '${consumer_expected}'")
  endif()
endfunction()

# The files of an installed tree: the header, both packages, the licence,
# and nothing internal.
function(check_installed_tree prefix)
  file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
  foreach(pattern "^include/matrix/matrix\\.hpp$" "^include/matrix/matrix\\.h$" "/cmake/matrix/matrixConfig\\.cmake$"
                  "/cmake/matrix/matrixConfigVersion\\.cmake$" "/cmake/matrix/matrixTargets\\.cmake$"
                  "/pkgconfig/matrix\\.pc$" "^share/doc/matrix/LICENSE$")
    set(found OFF)
    foreach(file ${installed})
      if(file MATCHES "${pattern}")
        set(found ON)
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "not installed: ${pattern} (installed: ${installed})")
    endif()
  endforeach()
  if(installed MATCHES "invert\\.hpp|matrix_internal|matrix_objects")
    message(FATAL_ERROR "internal parts installed: ${installed}")
  endif()
  file(READ ${prefix}/share/doc/matrix/LICENSE license)
  if(NOT license MATCHES "MIT License" OR NOT license MATCHES "Copyright \\(c\\) 2026 the matrix authors")
    message(FATAL_ERROR "the installed LICENSE lacks the licence or the copyright")
  endif()
endfunction()

# Builds main.cpp as C++17 with nothing but what pkg-config says about the
# installed tree, and runs it (with the tree's library directory on the
# loader's path, for a shared library).
function(check_pkg_config_consumer pkg_config prefix compiler source work)
  file(GLOB_RECURSE pc_files ${prefix}/*/matrix.pc)
  list(LENGTH pc_files count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one installed matrix.pc, found: ${pc_files}")
  endif()
  get_filename_component(pc_dir ${pc_files} DIRECTORY)
  # Only the tree under test: no system .pc files, no inherited path.
  set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
  set(ENV{PKG_CONFIG_PATH} "")
  run(${pkg_config} --modversion matrix)
  string(STRIP "${run_output}" version)
  if(NOT version STREQUAL MATRIX_VERSION)
    message(FATAL_ERROR "pkg-config reports version '${version}', expected ${MATRIX_VERSION}")
  endif()
  run(${pkg_config} --cflags --libs matrix)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${compiler} -std=c++17 -Wall -Wextra -Wpedantic -Werror ${source} ${flags} -o ${work}/pc-consumer)
  get_filename_component(lib_dir ${pc_dir} DIRECTORY)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} ${work}/pc-consumer)
  expect_consumer_output("the pkg-config consumer (${flags})")
endfunction()
