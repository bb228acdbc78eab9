# Fails if any object of the library contains a fused multiply-add, and
# checks that each instruction set's unit really holds vector code of its
# width, so the scan cannot pass on an empty or wrong disassembly. The
# instruction sets and their multiplies come from the library's list
# (matrix/CMakeLists.txt), which writes them to INSTRUCTION_SETS.
# Usage: cmake -DOBJDUMP=... -DARCH=x86_64|aarch64 -DOBJECTS="a.o;b.o"
#              -DINSTRUCTION_SETS=<build>/instruction_sets.cmake -P no_fused_multiply_add.cmake
include(${INSTRUCTION_SETS})
if(ARCH STREQUAL "aarch64")
  # Scalar fmadd, fmsub, fnmadd, fnmsub; vector and by-element fmla, fmls
  # (and the SVE forms fmad, fmsb, fnmla, fnmls, fnmad, fnmsb).
  set(fused "\t(fn?m(add|sub)|fn?ml[as]|fn?mad|fn?msb)[ \t]")
else()
  set(fused "vfn?m(add|sub)[0-9]*[ps][ds]")
endif()
set(checked 0)
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${object}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${object}")
  endif()
  if(text MATCHES "${fused}")
    message(FATAL_ERROR "fused multiply-add in ${object}: ${CMAKE_MATCH_0}")
  endif()
  foreach(path IN LISTS MATRIX_INSTRUCTION_SETS)
    if(object MATCHES "matrix_path_${path}\\.dir/")
      if(NOT "${MATRIX_ISA_${path}_MULTIPLY}" STREQUAL "" AND NOT text MATCHES "${MATRIX_ISA_${path}_MULTIPLY}")
        message(FATAL_ERROR "${object} holds no ${path} vector multiply")
      endif()
      math(EXPR checked "${checked} + 1")
    endif()
  endforeach()
endforeach()
list(LENGTH MATRIX_INSTRUCTION_SETS wanted)
if(NOT checked EQUAL wanted)
  message(FATAL_ERROR "${checked} per-path objects for the ${wanted} instruction sets ${MATRIX_INSTRUCTION_SETS} among: ${OBJECTS}")
endif()
message(STATUS "no fused multiply-add in ${checked} per-path objects and the rest of the library")
