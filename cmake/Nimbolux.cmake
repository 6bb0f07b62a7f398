# Test sets: which tests a build directory compiles (NIMBOLUX_TEST_SET).
#
#   all          every test (a developer's build; the default)
#   unit         every test but those that need an optimised binary: the
#                sanitizer build, where the whole suite runs once
#   optimised    only the tests that need an optimised binary (end-to-end
#                ones); the build that otherwise compiles only what ships and
#                what measures
#   concurrency  only the tests of threads and child processes: the
#                ThreadSanitizer build, which builds nothing else (target
#                `concurrency_tests`)
#
# NIMBOLUX_TESTS=OFF builds no test at all. A test binary says which kind it
# is where it is declared (nimbolux_library, nimbolux_gtest, nimbolux_add_test),
# so every layer's tests follow the scheme without further wiring.
set(NIMBOLUX_TEST_SET all CACHE STRING "Which tests to build: all, unit, optimised or concurrency")
set_property(CACHE NIMBOLUX_TEST_SET PROPERTY STRINGS all unit optimised concurrency)
if(NOT NIMBOLUX_TEST_SET MATCHES "^(all|unit|optimised|concurrency)$")
  message(FATAL_ERROR "NIMBOLUX_TEST_SET must be all, unit, optimised or concurrency, not ${NIMBOLUX_TEST_SET}")
endif()
if(NIMBOLUX_TESTS AND NIMBOLUX_TEST_SET STREQUAL "concurrency" AND NOT TARGET concurrency_tests)
  add_custom_target(concurrency_tests)
endif()

# Precompiled headers of every test binary: each binary compiles them once
# instead of every test file parsing them again. Not where each target is one
# unit (NIMBOLUX_UNITY with batches of 0): there the headers are parsed once per
# binary anyway, and GCC compiled a unit using them more slowly than one parsing
# them itself (measured under the sanitizers: the cli tests 61 s with, 55 s
# without, plus 7 s for the header itself; the protocol tests' header alone 12 s).
set(NIMBOLUX_TEST_PCH <gtest/gtest.h> <gmock/gmock.h> CACHE STRING "Headers precompiled for every test binary")
option(NIMBOLUX_PCH "Precompile the headers every test file includes" ON)
set(_nimbolux_test_pch ${NIMBOLUX_PCH})
if(NIMBOLUX_UNITY AND NIMBOLUX_UNITY_BATCH EQUAL 0)
  set(_nimbolux_test_pch OFF)
endif()

# nimbolux_test_wanted(KIND OUT): OUT is true when this build directory
# compiles tests of KIND (unit, optimised or concurrency).
function(nimbolux_test_wanted KIND OUT)
  set(_want FALSE)
  if(NIMBOLUX_TESTS)
    if(NIMBOLUX_TEST_SET STREQUAL "all" AND NOT KIND STREQUAL "concurrency")
      set(_want TRUE)  # concurrency tests are part of the unit binaries there
    elseif(NIMBOLUX_TEST_SET STREQUAL KIND)
      set(_want TRUE)
    endif()
  endif()
  set(${OUT} ${_want} PARENT_SCOPE)
endfunction()

# nimbolux_gtest(NAME [OPTIMISED | CONCURRENCY] SOURCES file... [LIBS lib...] [PCH header...]
#                [SKIP Suite.Case...])
#
# One GoogleTest binary whose cases are registered with CTest one by one;
# built only when the test set takes its kind (unit unless OPTIMISED or
# CONCURRENCY). PCH adds headers (<...>) that nearly every file of the
# binary includes to its precompiled ones. SKIP leaves cases out of this
# binary's CTest entries.
function(nimbolux_gtest NAME)
  cmake_parse_arguments(ARG "OPTIMISED;CONCURRENCY" "" "SOURCES;LIBS;PCH;SKIP" ${ARGN})
  set(_kind unit)
  if(ARG_OPTIMISED)
    set(_kind optimised)
  elseif(ARG_CONCURRENCY)
    set(_kind concurrency)
  endif()
  nimbolux_test_wanted(${_kind} _want)
  if(NOT _want OR NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${NAME} ${ARG_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(_nimbolux_test_pch)
    target_precompile_headers(${NAME} PRIVATE ${NIMBOLUX_TEST_PCH} ${ARG_PCH})
  endif()
  set(_filter)
  if(ARG_SKIP)
    list(JOIN ARG_SKIP ":" _skip)
    set(_filter TEST_FILTER "-${_skip}")
  endif()
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${_filter})
  if(_kind STREQUAL "concurrency")
    add_dependencies(concurrency_tests ${NAME})
  endif()
endfunction()

# nimbolux_runs_programs(TARGET program...): TARGET starts these programs
# (its tests or benchmarks run them as child processes). They are built before
# TARGET links, not before it compiles: add_dependencies would hold back every
# one of TARGET's objects until the programs, and all they link, were built,
# which put the largest test binaries at the end of a cold build. Imported
# programs (a fixture from another build directory) are already there.
# The programs may be defined later (tools/ comes after the layers): the test
# for an imported one is a generator expression.
function(nimbolux_runs_programs TARGET)
  foreach(_program IN LISTS ARGN)
    set_property(TARGET ${TARGET} APPEND PROPERTY LINK_DEPENDS
                 $<$<NOT:$<BOOL:$<TARGET_PROPERTY:${_program},IMPORTED>>>:$<TARGET_FILE:${_program}>>)
  endforeach()
endfunction()

# nimbolux_add_test(NAME name [OPTIMISED | CONCURRENCY] COMMAND ...): a plain
# CTest entry (a script driving a built program) under the same test sets.
function(nimbolux_add_test)
  cmake_parse_arguments(ARG "OPTIMISED;CONCURRENCY" "NAME" "COMMAND" ${ARGN})
  set(_kind unit)
  if(ARG_OPTIMISED)
    set(_kind optimised)
  elseif(ARG_CONCURRENCY)
    set(_kind concurrency)
  endif()
  nimbolux_test_wanted(${_kind} _want)
  if(_want)
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND})
  endif()
endfunction()

# nimbolux_library(NAME [DEPS lib...] [TEST_DEPS lib...] [TEST_PCH header...]
#                  [OPTIMISED_TESTS file...] [CONCURRENCY_TESTS file...]
#                  [CONCURRENCY_SKIP Suite.Case...] [CONCURRENCY_HEADER_ONLY lib...]
#                  [CONCURRENCY_SOURCES file...] [UNITY_ALONE file...])
#
# Every layer is one static library: NAME/include is its public surface,
# NAME/src/*.cpp its implementation and NAME/tests/*.cpp its GoogleTest
# binary NAME_tests. Test files named in OPTIMISED_TESTS (relative to
# tests/) need an optimised binary and form NAME_optimised_tests instead.
# CONCURRENCY_TESTS names the test files (with the helper sources they
# need) that also run under ThreadSanitizer, as NAME_tests of the
# concurrency build, less the cases in CONCURRENCY_SKIP (those too slow
# under ThreadSanitizer for their own deadlines; they still run in the
# sanitizer build). CONCURRENCY_HEADER_ONLY lib...: those files use only the
# layer's headers (e.g. its asynchronous primitives) and the libraries named,
# so the concurrency binary links those, not the layer or its other
# dependencies, and the ThreadSanitizer build does not compile their sources
# for it. CONCURRENCY_SOURCES file... (with CONCURRENCY_HEADER_ONLY): the few
# sources of the layer those files need besides its headers (relative to the
# layer: src/x.cpp), compiled into the concurrency binary itself. TEST_PCH:
# headers the test files share, precompiled
# once per test binary (see nimbolux_gtest). UNITY_ALONE names files
# (relative to the layer: src/x.cpp, tests/y.cpp) compiled on their own in a
# batched build (NIMBOLUX_UNITY): their file-local helpers share names with
# another file's.
function(nimbolux_library NAME)
  cmake_parse_arguments(ARG "" ""
                        "CONCURRENCY_HEADER_ONLY;CONCURRENCY_SOURCES;DEPS;TEST_DEPS;TEST_PCH;OPTIMISED_TESTS;CONCURRENCY_TESTS;CONCURRENCY_SKIP;UNITY_ALONE"
                        ${ARGN})
  list(TRANSFORM ARG_UNITY_ALONE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  foreach(_f IN LISTS ARG_UNITY_ALONE)
    if(NOT EXISTS ${_f})
      message(FATAL_ERROR "nimbolux_library(${NAME}): no file ${_f}")
    endif()
  endforeach()
  if(ARG_UNITY_ALONE)
    set_source_files_properties(${ARG_UNITY_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${NAME} STATIC ${_srcs})
  add_library(nimbolux::${NAME} ALIAS ${NAME})
  target_include_directories(${NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${NAME} PUBLIC ${ARG_DEPS} Threads::Threads)
  set_target_properties(${NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)

  if(NOT NIMBOLUX_TESTS)
    return()
  endif()
  set(_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${_dir}/*.cpp)
  list(TRANSFORM ARG_OPTIMISED_TESTS PREPEND ${_dir}/)
  list(TRANSFORM ARG_CONCURRENCY_TESTS PREPEND ${_dir}/)
  list(TRANSFORM ARG_CONCURRENCY_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(ARG_CONCURRENCY_SOURCES AND NOT ARG_CONCURRENCY_HEADER_ONLY)
    message(FATAL_ERROR "nimbolux_library(${NAME}): CONCURRENCY_SOURCES needs CONCURRENCY_HEADER_ONLY")
  endif()
  foreach(_f IN LISTS ARG_OPTIMISED_TESTS ARG_CONCURRENCY_TESTS ARG_CONCURRENCY_SOURCES)
    if(NOT EXISTS ${_f})
      message(FATAL_ERROR "nimbolux_library(${NAME}): no test file ${_f}")
    endif()
  endforeach()
  set(_unit ${_tests})
  if(ARG_OPTIMISED_TESTS)
    list(REMOVE_ITEM _unit ${ARG_OPTIMISED_TESTS})
  endif()

  set(_common LIBS ${NAME} ${ARG_TEST_DEPS} PCH ${ARG_TEST_PCH})
  nimbolux_gtest(${NAME}_tests SOURCES ${_unit} ${_common})
  nimbolux_gtest(${NAME}_optimised_tests OPTIMISED SOURCES ${ARG_OPTIMISED_TESTS} ${_common})
  set(_concurrency_common ${_common})
  if(ARG_CONCURRENCY_HEADER_ONLY)
    set(_concurrency_common LIBS ${ARG_CONCURRENCY_HEADER_ONLY} ${ARG_TEST_DEPS} Threads::Threads PCH ${ARG_TEST_PCH})
  endif()
  nimbolux_gtest(${NAME}_tests CONCURRENCY SOURCES ${ARG_CONCURRENCY_TESTS} ${ARG_CONCURRENCY_SOURCES} ${_concurrency_common}
                 SKIP ${ARG_CONCURRENCY_SKIP})
  if(ARG_CONCURRENCY_HEADER_ONLY AND TARGET ${NAME}_tests AND NIMBOLUX_TEST_SET STREQUAL "concurrency")
    target_include_directories(${NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  foreach(_t ${NAME}_tests ${NAME}_optimised_tests)
    if(TARGET ${_t})
      target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${_dir})
      target_compile_definitions(${_t} PRIVATE
        NIMBOLUX_TEST_DATA_DIR="${_dir}/data"
        NIMBOLUX_BINARY_DIR="${CMAKE_BINARY_DIR}")
    endif()
  endforeach()
endfunction()

# nimbolux_libraries_on_demand(): in the optimised build, a library is
# compiled only when a program of that build links it (the program, tools/,
# bench/, optimised tests): support libraries of the unit tests are not
# compiled there for nothing. Called once, after every directory is added.
function(nimbolux_libraries_on_demand)
  if(NOT NIMBOLUX_TEST_SET STREQUAL "optimised")
    return()
  endif()
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(_type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
        set_target_properties(${_t} PROPERTIES EXCLUDE_FROM_ALL ON)
      endif()
    endforeach()
  endwhile()
endfunction()
