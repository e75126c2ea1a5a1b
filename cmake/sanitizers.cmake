# How the programs of a sanitizer build (KORVENDAL_SANITIZE) run in tests:
# one list of run-time options and suppressions, set in CTest's environment
# of every test (kv_test) and written to <build>/sanitizers.env for the
# end-to-end harness (tests/e2e/lib/sanitizers.mjs) and for `make run`.
#
# Every test program runs under <build>/run-sanitized (CTest's launcher of
# the build's tests; also usable by hand: run-sanitized PROGRAM ARGS...).
# It adds `log_path`, so that each process of the test, the programs it
# starts included, writes its reports to a file of the test's own folder,
# <build>/sanitizer-reports/<test>/; a report there fails the test and is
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
# A report names the program (log_exe_name: files report.<program>.<pid>);
# UndefinedBehaviorSanitizer ends the program at its first report; the leak
# check runs at every normal end of a process (the programs with the
# embedded interpreter unwind their allocations fully for it: see
# korvendal/python/interpreter.cpp); ThreadSanitizer goes on after a report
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
