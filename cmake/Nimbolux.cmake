# nimbolux_library(NAME [DEPS lib...] [TEST_DEPS lib...])
#
# Every layer is one static library: NAME/include is its public surface,
# NAME/src/*.cpp its implementation and NAME/tests/*.cpp one GoogleTest binary
# (NAME_tests) whose cases are registered with CTest one by one.
function(nimbolux_library NAME)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${NAME} STATIC ${_srcs})
  add_library(nimbolux::${NAME} ALIAS ${NAME})
  target_include_directories(${NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${NAME} PUBLIC ${ARG_DEPS} Threads::Threads)
  set_target_properties(${NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)

  if(NIMBOLUX_TESTS)
    file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(_tests)
      add_executable(${NAME}_tests ${_tests})
      target_include_directories(${NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${NAME}_tests PRIVATE ${NAME} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
      target_compile_definitions(${NAME}_tests PRIVATE
        NIMBOLUX_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
        NIMBOLUX_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${NAME}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    endif()
  endif()
endfunction()
