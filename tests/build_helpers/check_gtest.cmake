# Configures and builds the gtest fixture, runs its tests through CTest and
# checks the properties every discovered test carries.
file(REMOVE_RECURSE "${FIXTURE_BINARY}")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${FIXTURE_BINARY}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${FIXTURE_BINARY}")
run("${CMAKE_COMMAND}" -S "${FIXTURE_SOURCE}" -B "${FIXTURE_BINARY}" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DONDRIK_SOURCE_ROOT=${ONDRIK_SOURCE_ROOT}")
run("${CMAKE_COMMAND}" --build "${FIXTURE_BINARY}")
run("${CMAKE_CTEST_COMMAND}" --output-on-failure)

run("${CMAKE_CTEST_COMMAND}" --show-only=json-v1)
set(json "${run_output}")
string(JSON count LENGTH "${json}" tests)
set(seen 0)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${json}" tests ${i} name)
  if(NOT name MATCHES "^fx_EnvProbe\\.")
    continue()
  endif()
  math(EXPR seen "${seen} + 1")
  set(found "")
  string(JSON properties LENGTH "${json}" tests ${i} properties)
  math(EXPR last_property "${properties} - 1")
  foreach(p RANGE ${last_property})
    string(JSON property GET "${json}" tests ${i} properties ${p} name)
    string(JSON value GET "${json}" tests ${i} properties ${p} value)
    list(APPEND found "${property}=${value}")
  endforeach()
  foreach(expected IN ITEMS
          [=[ENVIRONMENT=["PROBE_ONE=1","PROBE_TWO=two words"]]=]
          [=[RESOURCE_LOCK=["lock_a","lock_b"]]=]
          [=[FIXTURES_REQUIRED=["probe_ready"]]=]
          [=[LABELS=["first"]]=])
    string(REPLACE " " "" compact_found "${found}")
    string(REPLACE " " "" compact_expected "${expected}")
    string(REPLACE "\n" "" compact_found "${compact_found}")
    string(FIND "${compact_found}" "${compact_expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name} lacks ${expected}; it has:\n${found}")
    endif()
  endforeach()
endforeach()
if(NOT seen EQUAL 2)
  message(FATAL_ERROR "expected the two prefixed tests, found ${seen}")
endif()
