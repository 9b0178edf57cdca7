# mbedtls's own unit test suites, built on the patched library and run by
# ctest: they check that what the extension does not change keeps the
# library's behaviour. Each entry names test_suite_<entry>.data files of the
# unpacked tree (a pattern may end in *); adding a suite is one line.
set(SM_UPSTREAM_SUITES
  md
  cipher.*
  gcm.*
  ccm
  ecp
  oid
  pk
  pkparse
  pkwrite
  x509parse
  x509write
  ssl
)

# Suites whose cases depend on the date (certificate validity) run under
# faketime at the library's release date.
set(SM_FAKETIME_SUITES
  ssl
  x509parse
  x509write
)
set(SM_FAKETIME_DATE "2023-03-15 12:00:00")

# Suites that reach the CPU-specific fast paths (SM4 on many blocks, GHASH
# on carry-less multiplication, the SM3 compression) run again with all of
# them switched off, and those with wide variants also with only the 128-bit
# ones: every path must give the same bytes.
set(SM_FASTPATH_SUITES
  cipher
  gcm
  ccm
  md
)
set(SM_WIDE_FASTPATH_SUITES
  cipher
  gcm
  ccm
)

# The SM vectors in the library's own format: suites/test_suite_<f>.<x>.data
# runs with the upstream test_suite_<f>.function.
file(GLOB SM_OWN_SUITE_DATA ${SM_DIR}/suites/test_suite_*.data)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(suite_src ${MBEDTLS_TREE}/tests/suites)
set(suite_out ${CMAKE_CURRENT_BINARY_DIR}/mbedtls-suites)
file(MAKE_DIRECTORY ${suite_out})
# Some cases read files relative to the working directory.
file(CREATE_LINK ${MBEDTLS_TREE}/tests/data_files ${suite_out}/data_files SYMBOLIC)

# The shared test code of the suites (the library's tests/src).
file(GLOB suite_support_sources
     ${MBEDTLS_TREE}/tests/src/*.c
     ${MBEDTLS_TREE}/tests/src/drivers/*.c
     ${MBEDTLS_TREE}/tests/src/test_helpers/*.c)
add_library(mbedtls_suite_support OBJECT EXCLUDE_FROM_ALL ${suite_support_sources})
target_include_directories(mbedtls_suite_support PRIVATE
  ${MBEDTLS_TREE}/tests/include ${MBEDTLS_TREE}/library ${MBEDTLS_TREE}/3rdparty/everest/include)
target_compile_definitions(mbedtls_suite_support PRIVATE _POSIX_C_SOURCE=200809L)
target_link_libraries(mbedtls_suite_support PRIVATE tee_mbedtls)

find_program(FAKETIME_PROGRAM faketime)
# A cross build runs its suites under the emulator, which the faketime program
# cannot preload into: the target's own faketime library is preloaded instead
# (the emulator is static and never loads it itself).
if(CMAKE_CROSSCOMPILING)
  find_library(FAKETIME_LIBRARY NAMES libfaketime.so.1 PATH_SUFFIXES faketime)
endif()

# sm_mbedtls_suite(<data file>): one generated suite, one ctest case.
function(sm_mbedtls_suite data_file)
  get_filename_component(data_name ${data_file} NAME_WE)
  get_filename_component(full_name ${data_file} NAME)
  string(REGEX REPLACE "^test_suite_" "" name "${full_name}")
  string(REGEX REPLACE "\\.data$" "" name "${name}")
  string(REGEX MATCH "^[^.]*" function_name "${name}")
  set(function_file ${suite_src}/test_suite_${function_name}.function)
  add_custom_command(
    OUTPUT ${suite_out}/test_suite_${name}.c ${suite_out}/test_suite_${name}.datax
    COMMAND ${Python3_EXECUTABLE} ${MBEDTLS_TREE}/tests/scripts/generate_test_code.py
            -f ${function_file} -d ${data_file}
            -t ${suite_src}/main_test.function -p ${suite_src}/host_test.function
            -s ${suite_src} --helpers-file ${suite_src}/helpers.function -o ${suite_out}
    DEPENDS ${MBEDTLS_TREE}/tests/scripts/generate_test_code.py ${function_file} ${data_file}
            ${suite_src}/main_test.function ${suite_src}/host_test.function ${suite_src}/helpers.function
    VERBATIM)
  set(target mbedtls_test_suite_${name})
  string(REPLACE "." "_" target ${target})
  add_executable(${target} ${suite_out}/test_suite_${name}.c $<TARGET_OBJECTS:mbedtls_suite_support>)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME test_suite_${name}
                        RUNTIME_OUTPUT_DIRECTORY ${suite_out})
  target_include_directories(${target} PRIVATE ${MBEDTLS_TREE}/tests/include ${MBEDTLS_TREE}/library)
  target_compile_definitions(${target} PRIVATE _POSIX_C_SOURCE=200809L)
  target_compile_options(${target} PRIVATE -Wno-unused-function)
  target_link_libraries(${target} PRIVATE tee_mbedtls)

  # The bare target name: ctest puts the cross build's emulator before it.
  set(command ${target})
  set(environment "")
  if(function_name IN_LIST SM_FAKETIME_SUITES OR name IN_LIST SM_FAKETIME_SUITES)
    if(CMAKE_CROSSCOMPILING)
      if(NOT FAKETIME_LIBRARY)
        message(FATAL_ERROR "the target's libfaketime is missing: run scripts/setup.sh")
      endif()
      set(environment "LD_PRELOAD=${FAKETIME_LIBRARY}" "FAKETIME=@${SM_FAKETIME_DATE}")
    elseif(NOT FAKETIME_PROGRAM)
      message(FATAL_ERROR "faketime is missing: run scripts/setup.sh")
    else()
      set(command ${FAKETIME_PROGRAM} ${SM_FAKETIME_DATE} $<TARGET_FILE:${target}>)
    endif()
  endif()
  add_test(NAME mbedtls-suite.${name} COMMAND ${command} WORKING_DIRECTORY ${suite_out})
  set_tests_properties(mbedtls-suite.${name} PROPERTIES LABELS "unit;mbedtls-suite")
  if(environment)
    set_tests_properties(mbedtls-suite.${name} PROPERTIES ENVIRONMENT "${environment}")
  endif()
  if(command MATCHES "faketime" AND TEE_SANITIZE MATCHES "address")
    # faketime preloads its library ahead of the sanitizer runtime.
    set_tests_properties(mbedtls-suite.${name} PROPERTIES
      ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
  endif()
  set(variants "")
  if(function_name IN_LIST SM_FASTPATH_SUITES)
    list(APPEND variants "portable=all")
  endif()
  if(function_name IN_LIST SM_WIDE_FASTPATH_SUITES)
    list(APPEND variants "narrow=sm4-vaes,ghash-vclmul")
  endif()
  foreach(variant IN LISTS variants)
    string(REGEX REPLACE "=.*" "" variant_name "${variant}")
    string(REGEX REPLACE "^[^=]*=" "" variant_off "${variant}")
    add_test(NAME mbedtls-suite.${name}.${variant_name} COMMAND ${command} WORKING_DIRECTORY ${suite_out})
    set(variant_environment ${environment} "TEE_MBEDTLS_FASTPATH_OFF=${variant_off}")
    set_tests_properties(mbedtls-suite.${name}.${variant_name} PROPERTIES
      LABELS "unit;mbedtls-suite" ENVIRONMENT "${variant_environment}")
  endforeach()
endfunction()

set(suite_files "")
foreach(entry IN LISTS SM_UPSTREAM_SUITES)
  file(GLOB matches ${suite_src}/test_suite_${entry}.data)
  if(NOT matches)
    message(FATAL_ERROR "no mbedtls test suite matches ${entry}")
  endif()
  list(APPEND suite_files ${matches})
endforeach()
list(APPEND suite_files ${SM_OWN_SUITE_DATA})
foreach(data_file IN LISTS suite_files)
  sm_mbedtls_suite(${data_file})
endforeach()
