# Which keys a build trusts, decided from the optimisation the build really gets: the compiler
# flags of each configuration it can build (CMAKE_CXX_FLAGS plus CMAKE_CXX_FLAGS_<CONFIG>, the
# configuration's name in any case, as CMake reads it), not the spelling of its name. An optimised
# build is one whose last -O option is -O2, -O3, -Os, -Oz or -Ofast; -O0, -O1 and -Og are
# debugging builds (the sanitizer presets build at -O1). A multi-config generator can build every
# configuration in CMAKE_CONFIGURATION_TYPES, so one optimised configuration makes it optimised.

# Whether the flags optimise.
function(nv_flags_optimise flags out)
  string(REGEX MATCHALL "(^|[ \t])-O[A-Za-z0-9]*" _opts " ${flags}")
  set(_last "")
  foreach(_o IN LISTS _opts)
    string(STRIP "${_o}" _last)
  endforeach()
  if(_last MATCHES "^-O(2|3|s|z|fast)$")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# The configurations this build folder can build that are optimised, in <out>. With MULTI_CONFIG
# given (ON or OFF) in place of the generator's own answer, for the guard test.
function(nv_optimised_configurations out)
  cmake_parse_arguments(ARG "" "MULTI_CONFIG" "" ${ARGN})
  if(DEFINED ARG_MULTI_CONFIG)
    set(_multi ${ARG_MULTI_CONFIG})
  else()
    get_property(_multi GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  endif()
  if(_multi)
    set(_configs ${CMAKE_CONFIGURATION_TYPES})
  else()
    set(_configs "${CMAKE_BUILD_TYPE}")
  endif()
  set(_optimised "")
  foreach(_config IN LISTS _configs)
    string(TOUPPER "${_config}" _upper)
    set(_flags "${CMAKE_CXX_FLAGS}")
    if(NOT _upper STREQUAL "")
      string(APPEND _flags " ${CMAKE_CXX_FLAGS_${_upper}}")
    endif()
    nv_flags_optimise("${_flags}" _opt)
    if(_opt)
      list(APPEND _optimised "${_config}")
    endif()
  endforeach()
  if(NOT _multi AND "${CMAKE_BUILD_TYPE}" STREQUAL "")
    # No configuration: the flags alone.
    nv_flags_optimise("${CMAKE_CXX_FLAGS}" _opt)
    if(_opt)
      set(_optimised "(no build type)")
    endif()
  endif()
  set(${out} "${_optimised}" PARENT_SCOPE)
endfunction()

# The refusal of test keys in an optimised build, in <out> (empty when there is none).
function(nv_test_keys_refusal test_keys optimised out)
  set(_text "")
  if(test_keys AND NOT "${optimised}" STREQUAL "")
    string(REPLACE ";" ", " _names "${optimised}")
    set(_text "NV_TEST_CONTENT_KEYS is ON in a ${_names} build, which is optimised: a release "
              "build never trusts the test keys")
    string(CONCAT _text ${_text})
  endif()
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()

# Sets the option NV_TEST_CONTENT_KEYS (default: ON unless the build is optimised) and stops the
# configure when it is ON in an optimised build. Runs at every configure: an ON cached by an
# earlier configure of another build type is refused as well.
macro(nv_choose_content_keys)
  nv_optimised_configurations(_nv_optimised)
  if(_nv_optimised)
    set(_nv_test_keys_default OFF)
  else()
    set(_nv_test_keys_default ON)
  endif()
  option(NV_TEST_CONTENT_KEYS "Trust build-made test keys instead of the publishing keys"
         ${_nv_test_keys_default})
  nv_test_keys_refusal("${NV_TEST_CONTENT_KEYS}" "${_nv_optimised}" _nv_refusal)
  if(_nv_refusal)
    message(FATAL_ERROR "${_nv_refusal}")
  endif()
endmacro()
