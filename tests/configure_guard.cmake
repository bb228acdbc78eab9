# At the top level, configuring with a value-changing floating-point flag in
# the per-configuration compile flags or in the linker flags is refused with a
# message naming the variable. As a subproject the same flags are accepted:
# the library's private flags follow the consumer's on its compile lines, and
# a consumer built entirely with -ffast-math prints the same bits as the
# normally linked probe PLAIN.
# Usage: cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX_COMPILER=...
#              -DPLAIN=... -P configure_guard.cmake
foreach(var SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER PLAIN)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})

function(expect_refusal name generator message)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${name} -G ${generator}
            -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DMATRIX_BUILD_TESTS=OFF ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err_flat "${err}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${name}: configuring with ${ARGN} was not refused")
  endif()
  if(NOT err_flat MATCHES "${message}")
    message(FATAL_ERROR "${name}: refused without the message '${message}':\n${err}")
  endif()
  message(STATUS "${name}: refused (${message})")
endfunction()

expect_refusal(release_flags ${GENERATOR} "CMAKE_CXX_FLAGS_RELEASE contains -ffast-math"
               -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -ffast-math")
expect_refusal(lower_case_build_type ${GENERATOR} "CMAKE_CXX_FLAGS_RELWITHDEBINFO contains -ffp-contract=fast"
               -DCMAKE_BUILD_TYPE=relwithdebinfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -ffp-contract=fast")
expect_refusal(exe_link_flags ${GENERATOR} "CMAKE_EXE_LINKER_FLAGS contains -ffast-math"
               -DCMAKE_EXE_LINKER_FLAGS=-ffast-math)
expect_refusal(shared_link_flags_release ${GENERATOR} "CMAKE_SHARED_LINKER_FLAGS_RELEASE contains -Ofast"
               -DCMAKE_BUILD_TYPE=Release -DCMAKE_SHARED_LINKER_FLAGS_RELEASE=-Ofast)
expect_refusal(multi_config "Ninja Multi-Config" "CMAKE_CXX_FLAGS_DEBUG contains -funsafe-math-optimizations"
               "-DCMAKE_CXX_FLAGS_DEBUG=-g -funsafe-math-optimizations")

# As a subproject: accepted, and the library's flags come last.
set(sub ${WORK_DIR}/subproject)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/subproject -B ${sub} -G ${GENERATOR}
          -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DMATRIX_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release
          "-DCMAKE_CXX_FLAGS=-ffast-math" "-DCMAKE_CXX_FLAGS_RELEASE=-Ofast" -DCMAKE_EXE_LINKER_FLAGS=-ffast-math
          -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the library as a subproject refused the consumer's flags:\n${out}\n${err}")
endif()
file(READ ${sub}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(library_units 0)
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  string(JSON command GET "${commands}" ${i} command)
  if(NOT file MATCHES "/matrix/src/[^/]*\\.cpp$")
    continue()
  endif()
  math(EXPR library_units "${library_units} + 1")
  # Position of each flag's last occurrence on the line.
  foreach(flag -ffast-math -Ofast -fno-fast-math -ffp-contract=off)
    string(FIND "${command}" " ${flag}" at_${flag} REVERSE)
  endforeach()
  if(at_-ffast-math LESS 0 OR at_-Ofast LESS 0)
    message(FATAL_ERROR "the consumer's flags are missing from ${file}: ${command}")
  endif()
  if(NOT (at_-fno-fast-math GREATER at_-ffast-math AND at_-fno-fast-math GREATER at_-Ofast
          AND at_-ffp-contract=off GREATER at_-fno-fast-math))
    message(FATAL_ERROR "the library's exactness flags do not come last for ${file}: ${command}")
  endif()
endforeach()
if(library_units LESS 3)
  message(FATAL_ERROR "found ${library_units} library sources in ${sub}/compile_commands.json")
endif()
message(STATUS "subproject: the consumer's fast-math flags precede the library's in ${library_units} sources")

execute_process(COMMAND ${CMAKE_COMMAND} --build ${sub} --target consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the subproject consumer failed:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DPLAIN=${PLAIN} -DFAST=${sub}/consumer
                        -P ${CMAKE_CURRENT_LIST_DIR}/fast_math_link/check_fast_math_link.cmake
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the subproject consumer built with -ffast-math gives other bits:\n${out}\n${err}")
endif()
message(STATUS "subproject: ${out}")
