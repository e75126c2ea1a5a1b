# How the programs of a sanitizer build (KORVENDAL_SANITIZE) run in tests:
# one list of run-time options and suppressions, set in CTest's environment
# of every test (kv_test) and written to <build>/sanitizers.env for the
# end-to-end harness (tests/e2e/lib/sanitizers.mjs) and for `make run`.
#
# Every test program runs under <build>/run-sanitized (CTest's launcher of
# the build's tests; also usable by hand: run-sanitized PROGRAM ARGS...).
# It adds `log_path`, so that each process of the test, the programs it
# starts included, writes its reports to a file of the test's own folder,
# <build>/sanitizer-reports/<test program>.<test>/; a report there fails the test and is
# printed with the program's name.
#
# What the reports leave aside is in scripts/sanitizers/*.supp.

set(KV_SANITIZER_ENV)
set(KV_SANITIZER_LAUNCHER)
if(NOT KORVENDAL_SANITIZE)
  file(REMOVE ${CMAKE_BINARY_DIR}/sanitizers.env ${CMAKE_BINARY_DIR}/run-sanitized)
  return()
endif()

set(_supp ${CMAKE_SOURCE_DIR}/scripts/sanitizers)

# The address build annotates std::vector (libstdc++'s container
# annotations): a read or write past a vector's size, inside its spare
# capacity, is reported as a container overflow. The annotations hold only
# if every piece of code that changes a vector also annotates it: a vector
# whose spare capacity one side marked unreadable and the other side filled
# without saying so reads as an overflow. So:
#  - every translation unit of the tree gets the same definition;
#  - the test framework (Debian ships it as static archives, built without
#    it, and its headers' inline and template code changes vectors that its
#    archives change too) is compiled here from Debian's copy of its source,
#    with the tree's flags (Debian's googletest package holds the source);
#  - the other prebuilt C++ libraries stay as they are, because no vector
#    is changed on both sides: yaml-cpp's sequences are only read here (a
#    node written through its headers would change them on both sides),
#    spdlog's sinks are built once through its headers, cpp-httplib and fmt
#    hand over what they build, and the benchmarks' library runs in no test.
if(KORVENDAL_SANITIZE MATCHES "address")
  add_compile_definitions(_GLIBCXX_SANITIZE_VECTOR=1)
  find_path(KV_GTEST_SOURCE_DIR googletest/CMakeLists.txt PATHS /usr/src/googletest NO_DEFAULT_PATH REQUIRED)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # (It names its libraries GTest::gtest, GTest::gmock... as Debian's do.)
  add_subdirectory(${KV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# Every program of the tree (its tests' programs too) links
# scripts/sanitizers/programs.cpp: a failed allocation throws std::bad_alloc
# as it does outside the sanitizers (their own operator new never throws),
# and beside AddressSanitizer, whose runtime keeps GCC's undefined-behaviour
# runtime from reading `log_path`, the undefined-behaviour reports go to the
# log file all the same (the file says how).
add_library(kv_sanitized_programs OBJECT ${_supp}/programs.cpp)
if(KORVENDAL_SANITIZE MATCHES "address" AND KORVENDAL_SANITIZE MATCHES "undefined")
  target_compile_definitions(kv_sanitized_programs PRIVATE KV_UNDEFINED_REPORTS)
endif()
link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:kv_sanitized_programs>")

# ThreadSanitizer's io_sync. By default (io_sync=1) it takes a write to a
# socket followed by a read of any socket, and a write to a pipe or file
# followed by a read of it, as synchronisation. In a server whose links are
# served by threads of their own, a client that sends on one link once the
# answer came on another orders the two threads by that alone: a race
# between them goes unreported. The programs of KV_IO_SYNC_OFF run with
# io_sync=0 (they link scripts/sanitizers/io_sync_off.cpp): I/O orders
# nothing there, and their threads share what they share under locks and
# atomics that ThreadSanitizer sees. They are the stand-in measurement
# server (a thread per link, one lock around the server core), the stdio
# programs (one thread reads requests, the calls and the writer hand over
# under locks), and the program of tests/sanitizers/ that checks it.
# Not elsewhere: `korvendal` serves HTTP through asio, whose reactor hands
# operations between threads with atomic fences that ThreadSanitizer does
# not model (see -Wno-tsan in CMakeLists.txt); what orders those threads in
# its eyes is the reactor's own I/O (its eventfd, epoll and sockets), so
# with io_sync=0 the HTTP tests are reported inside the reactor, and so
# would the test programs that serve HTTP in their own process. The other
# programs serve no links of their own (`vedez` and `korvendal-python` are
# clients of the stand-in and run a workflow's asio loop on one thread)
# and keep the default.
set(KV_IO_SYNC_OFF razud-standin korvendal.task.mcp.tools korvendal.task.vedez.mcp.tools sanitizer_socket_race)
if(KORVENDAL_SANITIZE MATCHES "thread")
  add_library(kv_io_sync_off OBJECT ${_supp}/io_sync_off.cpp)
  function(kv_link_io_sync_off)
    foreach(_target ${KV_IO_SYNC_OFF})
      if(TARGET ${_target})
        target_link_libraries(${_target} PRIVATE kv_io_sync_off)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kv_link_io_sync_off)
endif()
# A report names the program (log_exe_name: files report.<program>.<pid>);
# UndefinedBehaviorSanitizer ends the program at its first report; the leak
# check runs at every normal end of a process (the programs with the
# embedded interpreter unwind their allocations fully for it and collect
# before it: see korvendal/python/leak_check.hpp); ThreadSanitizer goes on after a report
# (the test fails by the report's file), so that one run shows every race.
set(KV_SANITIZER_ENV
  "ASAN_OPTIONS=detect_leaks=1:log_exe_name=1"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_exe_name=1"
  "LSAN_OPTIONS=suppressions=${_supp}/lsan.supp:print_suppressions=0:log_exe_name=1"
  "TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1:suppressions=${_supp}/tsan.supp:log_exe_name=1"
  # The embedded interpreter's objects come from malloc, where the
  # sanitizers see them (its own small-object arenas hide the pointers
  # they hold).
  "PYTHONMALLOC=malloc")

set(_env_text "# The sanitizers' options of this build's tests (written by cmake/sanitizers.cmake).\n")
foreach(_item ${KV_SANITIZER_ENV})
  string(APPEND _env_text "${_item}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/sanitizers.env "${_env_text}")

set(KV_SANITIZER_LAUNCHER ${CMAKE_BINARY_DIR}/run-sanitized)
configure_file(${_supp}/run-sanitized.in ${KV_SANITIZER_LAUNCHER}
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)
