# Helpers shared by the folders' CMakeLists.txt files.

# kv_library(<name> [DEPS <targets>...])
# A static library from the *.cpp files of the current folder (not below it).
function(kv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kv_test(<name> [DEPS <targets>...])
# One GoogleTest executable from the *.cpp files of the current folder.
# It fails when a process it started (or one below those) outlives its tests
# (tests/support/harness).
# Tests run with the source tree as KORVENDAL_SOURCE_DIR in the environment;
# in a sanitizer build also with the sanitizers' options, under the build's
# launcher, which fails a test on any report (cmake/sanitizers.cmake).
function(kv_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${_srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kv_test_harness GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KORVENDAL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KORVENDAL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(KV_SANITIZER_LAUNCHER)
    # gtest_discover_tests runs the program through it, to list its tests
    # and in every test's command.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${KV_SANITIZER_LAUNCHER})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60)
  # The environment is set by a file of our own that CTest reads after the
  # discovered tests (${name}_TESTS): handed through gtest_discover_tests, a
  # list of several variables keeps only its first.
  set(_env "KORVENDAL_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "KORVENDAL_BINARY_DIR=${CMAKE_BINARY_DIR}" ${KV_SANITIZER_ENV})
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${_env}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()

# kv_bench(<name> [DEPS <targets>...])
# One Google Benchmark executable from the *.cpp files of the current folder.
function(kv_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${_srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
    KORVENDAL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KORVENDAL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_property(GLOBAL APPEND PROPERTY KV_BENCHES ${name})
endfunction()
