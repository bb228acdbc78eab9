# Builds the library shared, once, and installs it with four layouts of
# CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR: relative (lib, include),
# Debian's multiarch (lib/<triplet>), an absolute library directory and an
# absolute include directory. For each, matrix.pc must name the directories that hold the
# header and the library, and a C99 program built with nothing but its flags
# must get the right bits (tests/c_caller). The relative install stays for
# the Python binding's test. PKG_CONFIG may be empty (not found): the layouts
# are then checked through their files alone.
foreach(var MATRIX_SOURCE_DIR MATRIX_VERSION WORK_DIR CXX_COMPILER C_COMPILER GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
set(layouts relative multiarch absolute_libdir absolute_includedir)
set(relative_libdir lib)
set(relative_includedir include)
set(multiarch_libdir lib/x86_64-linux-gnu)
set(multiarch_includedir include)
# An absolute library directory fixes matrix.pc's place, so its prefix is
# the one installed to.
set(absolute_libdir_libdir ${WORK_DIR}/absolute_libdir/lib64)
set(absolute_libdir_includedir include)
# CMake refuses an absolute include directory inside the source tree, where
# the build tree of this check may be, so that one goes elsewhere.
string(RANDOM LENGTH 8 tag)
set(absolute_root /tmp/matrix-absolute-includedir-${tag})
set(absolute_includedir_libdir lib)
set(absolute_includedir_includedir ${absolute_root}/include)

foreach(layout ${layouts})
  set(prefix ${WORK_DIR}/${layout})
  # Only the install directories change between layouts, so the later
  # builds compile nothing.
  run(${CMAKE_COMMAND} -S ${MATRIX_SOURCE_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DMATRIX_BUILD_TESTS=OFF -DMATRIX_BUILD_BENCH=OFF
    -DMATRIX_INSTALL=ON -DCMAKE_INSTALL_PREFIX=${prefix}
    -DCMAKE_INSTALL_LIBDIR=${${layout}_libdir} -DCMAKE_INSTALL_INCLUDEDIR=${${layout}_includedir})
  run(${CMAKE_COMMAND} --build ${build} --parallel 3)
  run(${CMAKE_COMMAND} --install ${build})

  if(IS_ABSOLUTE ${${layout}_libdir})
    set(libdir ${${layout}_libdir})
  else()
    set(libdir ${prefix}/${${layout}_libdir})
  endif()
  if(IS_ABSOLUTE ${${layout}_includedir})
    set(includedir ${${layout}_includedir})
  else()
    set(includedir ${prefix}/${${layout}_includedir})
  endif()
  foreach(file ${libdir}/libmatrix.so ${libdir}/pkgconfig/matrix.pc ${includedir}/matrix/matrix.h
               ${includedir}/matrix/matrix.hpp)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${layout}: not installed: ${file}")
    endif()
  endforeach()
  if(NOT PKG_CONFIG)
    continue()
  endif()

  set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  run(${PKG_CONFIG} --modversion matrix)
  string(STRIP "${run_output}" version)
  if(NOT version STREQUAL MATRIX_VERSION)
    message(FATAL_ERROR "${layout}: pkg-config reports version '${version}', expected ${MATRIX_VERSION}")
  endif()
  # The directories pkg-config names, resolved, are the installed ones.
  run(${PKG_CONFIG} --cflags-only-I matrix)
  string(STRIP "${run_output}" include_flag)
  string(REGEX REPLACE "^-I" "" named_includedir "${include_flag}")
  run(${PKG_CONFIG} --libs-only-L matrix)
  string(STRIP "${run_output}" lib_flag)
  string(REGEX REPLACE "^-L" "" named_libdir "${lib_flag}")
  foreach(kind includedir libdir)
    get_filename_component(named ${named_${kind}} REALPATH)
    get_filename_component(expected ${${kind}} REALPATH)
    if(NOT named STREQUAL expected)
      message(FATAL_ERROR "${layout}: matrix.pc's ${kind} is '${named_${kind}}' (${named}), expected ${expected}")
    endif()
  endforeach()

  run(${PKG_CONFIG} --cflags --libs matrix)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(program ${WORK_DIR}/${layout}-inverse_from_c)
  run(${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic -Werror -O2 -ffp-contract=off
      ${MATRIX_SOURCE_DIR}/tests/c_caller/inverse_from_c.c ${flags} -lm -o ${program})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${program})
  message(STATUS "${layout} (${${layout}_libdir}, ${${layout}_includedir}): ${flags}\n${run_output}")
endforeach()
file(REMOVE_RECURSE ${absolute_root})
