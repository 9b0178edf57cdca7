# Helpers that keep each library, program and test a few lines of CMake.
include(CMakeParseArguments)

set(TEE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Werror)

# GCC 12 reports maybe-uninitialized on sound code (moves of variant-holding
# values) depending on inlining, so a warning there never fails the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TEE_WARNINGS -Wno-error=maybe-uninitialized)
endif()

function(tee_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TEE_WARNINGS}>)
endfunction()

# tee_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library with its public headers in include/ beside the sources.
function(tee_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  tee_warnings(${name})
endfunction()

# tee_program(name SOURCES ... [DEPS ...])
function(tee_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  tee_warnings(${name})
endfunction()

# tee_test(name SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...] [TEST_PREFIX prefix])
# One GoogleTest binary; each of its tests is a ctest case, so ctest -j runs them in parallel.
# Label "threaded" marks tests that the ThreadSanitizer build runs too. TEST_PREFIX
# goes before every ctest name (for a binary that runs tests of another one again).
function(tee_test name)
  cmake_parse_arguments(A "" "TEST_PREFIX" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  tee_warnings(${name})
  set(props "")
  if(A_RESOURCE_LOCK)
    set(props PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  set(prefix "")
  if(A_TEST_PREFIX)
    set(prefix TEST_PREFIX "${A_TEST_PREFIX}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${prefix} ${props})
  # gtest_discover_tests splits a list-valued property into separate words
  # ("LABELS unit threaded" would label the tests "unit" only), so ctest
  # sets the labels itself after reading the discovered tests.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# tee_fuzzer(name SOURCES ... [DEPS ...] [CORPUS dir]): built only with
# -DTEE_FUZZ=ON under clang; scripts/test.sh runs each for a bounded time,
# starting from the seed inputs in CORPUS.
function(tee_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT TEE_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}_corpus)
  endif()
  set_target_properties(${name} PROPERTIES TEE_CORPUS ${A_CORPUS})
  set_property(GLOBAL APPEND PROPERTY TEE_FUZZERS ${name})
endfunction()

include(GoogleTest)

# tee_sanitizer_runtime(out): the path of the sanitizer runtime that this
# build's programs link (empty without one). A library preloaded into them
# must come after it in LD_PRELOAD.
function(tee_sanitizer_runtime out)
  set(runtime "")
  if(TEE_SANITIZE MATCHES "address")
    set(name libasan.so)
  elseif(TEE_SANITIZE MATCHES "thread")
    set(name libtsan.so)
  endif()
  if(name)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                    OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(${out} "${runtime}" PARENT_SCOPE)
endfunction()

# tee_preload_library(name source): a shared C library for LD_PRELOAD, built
# without the sanitizers (a sanitized build preloads their runtime before it)
# and exporting its interposed functions.
function(tee_preload_library name source)
  add_library(${name} SHARED ${source})
  set_target_properties(${name} PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "" C_VISIBILITY_PRESET default)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
