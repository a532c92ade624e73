# Configures and builds the fixture, runs its probe (linked against the shared
# library alone) and checks which symbols the library exports.
file(REMOVE_RECURSE "${FIXTURE_BINARY}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run("${CMAKE_COMMAND}" -S "${FIXTURE_SOURCE}" -B "${FIXTURE_BINARY}" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DONDRIK_SOURCE_ROOT=${ONDRIK_SOURCE_ROOT}")
run("${CMAKE_COMMAND}" --build "${FIXTURE_BINARY}")

run("${FIXTURE_BINARY}/probe")
if(NOT run_output STREQUAL "42\n")
  message(FATAL_ERROR "probe printed '${run_output}', expected 42")
endif()

find_program(NM nm REQUIRED)
run("${NM}" -D -C --defined-only "${FIXTURE_BINARY}/libbundle.so")
foreach(exported IN ITEMS "BundleAnswer()" "BundleUnusedExport()")
  string(FIND "${run_output}" "${exported}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${exported} is not exported:\n${run_output}")
  endif()
endforeach()
string(FIND "${run_output}" "CoreHalf()" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the hidden CoreHalf() is exported:\n${run_output}")
endif()
