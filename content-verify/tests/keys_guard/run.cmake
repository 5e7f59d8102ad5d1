# cmake -DGENERATOR=<generator> -DSOURCE=<this folder> -DBINARY=<scratch folder> -P run.cmake
# Configures the guard's tiny project with the generator: its table must hold, a debug
# configuration trusts the test keys, and every optimised one refuses them, also when the option
# is still ON from an earlier debug configure of the same folder.
file(REMOVE_RECURSE "${BINARY}")
set(_failed OFF)

function(configure name expect_ok expect_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}" ${ARGN}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(_all "${_out}${_err}")
  string(REGEX REPLACE "[ \t\r\n]+" " " _flat "${_all}")
  set(_ok ON)
  if(expect_ok AND NOT _rc EQUAL 0)
    set(_ok OFF)
  elseif(NOT expect_ok AND _rc EQUAL 0)
    set(_ok OFF)
  endif()
  if(NOT _flat MATCHES "${expect_text}")
    set(_ok OFF)
  endif()
  if(_all MATCHES "keys guard: case failed")
    set(_ok OFF)
  endif()
  if(NOT _ok)
    message("keys guard: case failed: ${name} (exit ${_rc}):\n${_all}")
    set(_failed ON PARENT_SCOPE)
  endif()
endfunction()

if(GENERATOR MATCHES "Multi-Config")
  configure("multi-config, default types" ON
            "keys guard: this configuration trusts test keys: OFF.*keys guard: table holds")
  configure("multi-config asked for test keys" OFF
            "NV_TEST_CONTENT_KEYS is ON in a .*Release.* build, which is optimised"
            -DNV_TEST_CONTENT_KEYS=ON)
  configure("multi-config, Debug alone" ON "trusts test keys: ON"
            -DNV_TEST_CONTENT_KEYS=ON "-DCMAKE_CONFIGURATION_TYPES=Debug")
else()
  configure("Debug" ON "trusts test keys: ON.*keys guard: table holds" -DCMAKE_BUILD_TYPE=Debug)
  foreach(_type Release release)
    # The option is still ON in the cache from the Debug configure.
    configure("reconfigured as ${_type}" OFF
              "NV_TEST_CONTENT_KEYS is ON in a ${_type} build, which is optimised"
              -DCMAKE_BUILD_TYPE=${_type})
  endforeach()
  file(REMOVE_RECURSE "${BINARY}")
  configure("a fresh release" ON "trusts test keys: OFF" -DCMAKE_BUILD_TYPE=release)
endif()

if(_failed)
  message("keys guard: case failed")
else()
  message("keys guard: all cases hold")
endif()
