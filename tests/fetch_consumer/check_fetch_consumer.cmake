# Builds tests/fetch_consumer, which includes this project with FetchContent, as a
# shared library: the consumer's `all` builds nothing of ours but the
# library, its install installs nothing of ours unless MATRIX_INSTALL is set,
# and the shared library exports the public functions alone. Then, with
# MATRIX_INSTALL, the installed shared library through pkg-config.
# PKG_CONFIG may be empty (not found).
foreach(var MATRIX_SOURCE_DIR MATRIX_VERSION CONSUMER_SOURCE_DIR WORK_DIR CXX_COMPILER GENERATOR READELF)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
include(${MATRIX_SOURCE_DIR}/tests/consumer/common.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -S ${MATRIX_SOURCE_DIR}/tests/fetch_consumer -B ${build} -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DBUILD_SHARED_LIBS=ON
  -DMATRIX_SOURCE_DIR=${MATRIX_SOURCE_DIR} -DCONSUMER_MAIN=${CONSUMER_SOURCE_DIR}/main.cpp)
run(${CMAKE_COMMAND} --build ${build})
file(GLOB_RECURSE built RELATIVE ${build} ${build}/*matrix_benchmark* ${build}/*inversion_harness*
     ${build}/*_test ${build}/*invert_fuzz* ${build}/*matrix_internal*)
if(built)
  message(FATAL_ERROR "the consumer's build made programs of ours: ${built}")
endif()
run(${CMAKE_COMMAND} --build ${build} --target report)
if(NOT run_output MATCHES "the consumer's own report")
  message(FATAL_ERROR "`report` is not the consumer's target: ${run_output}")
endif()
run(${build}/app)
expect_consumer_output("the subproject consumer")

# The shared library: versioned, and exporting what matrix.hpp declares and
# nothing else.
file(READ ${build}/matrix_library.txt library)
string(REPLACE "." "\\." version_pattern "${MATRIX_VERSION}")
if(NOT library MATCHES "libmatrix\\.so\\.${version_pattern}$")
  message(FATAL_ERROR "the shared library is not versioned: ${library}")
endif()
run(${READELF} -d -W ${library})
if(NOT run_output MATCHES "Library soname: \\[libmatrix\\.so\\.1\\]")
  message(FATAL_ERROR "SONAME is not libmatrix.so.1:\n${run_output}")
endif()
run(${READELF} --dyn-syms -W ${library})
string(REPLACE "\n" ";" lines "${run_output}")
set(exported)
foreach(line ${lines})
  # Num: Value Size Type Bind Vis Ndx Name; Ndx is UND for what it imports.
  if(line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ +[A-Z]+ +(GLOBAL|WEAK) +[A-Z]+ +([0-9]+|ABS) +([^ ]+)$")
    list(APPEND exported ${CMAKE_MATCH_3})
  endif()
endforeach()
list(SORT exported)
# matrix.hpp's functions: the inversion, its companion, the threaded
# inversion and its companion, the batched inversions, the two that say
# how many threads those pick, and the storage templates' twelve
# specialisations; matrix.h's nineteen C functions.
set(public
  _ZN6matrix12alloc_vectorIdEEPT_i _ZN6matrix12alloc_vectorIfEEPT_i _ZN6matrix12alloc_vectorIiEEPT_i
  _ZN6matrix12alloc_matrixIdEEPPT_ii _ZN6matrix12alloc_matrixIfEEPPT_ii _ZN6matrix12alloc_matrixIiEEPPT_ii
  _ZN6matrix11free_vectorIdEEvPT_ _ZN6matrix11free_vectorIfEEvPT_ _ZN6matrix11free_vectorIiEEvPT_
  _ZN6matrix11free_matrixIdEEvPPT_ _ZN6matrix11free_matrixIfEEvPPT_ _ZN6matrix11free_matrixIiEEvPPT_
  _ZN6matrix13invert_matrixEPPdi _ZN6matrix17try_invert_matrixEPPdi _ZN6matrix22invert_matrix_parallelEPPdii
  _ZN6matrix26try_invert_matrix_parallelEPPdii
  _ZN6matrix15invert_matricesEPKPPdiiPi _ZN6matrix24invert_matrices_parallelEPKPPdiiPii
  _ZN6matrix21pick_parallel_threadsEii _ZN6matrix18pick_batch_threadsEiii
  matrix_alloc_vector_f64 matrix_alloc_vector_f32 matrix_alloc_vector_i32
  matrix_free_vector_f64 matrix_free_vector_f32 matrix_free_vector_i32
  matrix_alloc_f64 matrix_alloc_f32 matrix_alloc_i32 matrix_free_f64 matrix_free_f32 matrix_free_i32
  matrix_invert matrix_invert_parallel matrix_invert_contiguous matrix_invert_matrices
  matrix_invert_matrices_parallel matrix_pick_parallel_threads matrix_pick_batch_threads)
list(SORT public)
if(NOT exported STREQUAL public)
  message(FATAL_ERROR "the shared library exports\n  ${exported}\nexpected\n  ${public}")
endif()

# The consumer's install has nothing of ours.
run(${CMAKE_COMMAND} --install ${build} --prefix ${WORK_DIR}/prefix)
file(GLOB_RECURSE installed RELATIVE ${WORK_DIR}/prefix ${WORK_DIR}/prefix/*)
if(NOT installed STREQUAL "bin/app")
  message(FATAL_ERROR "the consumer's install holds more than its program: ${installed}")
endif()

# Asked to, it installs the library and both packages.
run(${CMAKE_COMMAND} -DMATRIX_INSTALL=ON ${build})
run(${CMAKE_COMMAND} --build ${build})
set(prefix ${WORK_DIR}/prefix-with-matrix)
run(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
check_installed_tree(${prefix})
file(GLOB_RECURSE libraries RELATIVE ${prefix} ${prefix}/*libmatrix*)
list(SORT libraries)
if(NOT libraries MATCHES "libmatrix\\.so;.*libmatrix\\.so\\.1;.*libmatrix\\.so\\.${version_pattern}$")
  message(FATAL_ERROR "installed library files: ${libraries}")
endif()
if(PKG_CONFIG)
  check_pkg_config_consumer(${PKG_CONFIG} ${prefix} ${CXX_COMPILER} ${CONSUMER_SOURCE_DIR}/main.cpp ${WORK_DIR})
else()
  message(STATUS "pkg-config not found: the installed matrix.pc is not tried")
endif()
message(STATUS "subproject consumer: ${run_output}")
