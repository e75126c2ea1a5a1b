// The environment every test runs in, whatever the shell that started the
// run holds and whatever else runs on the machine (`make run`'s stand-in on
// 2088 and service on 8008 among them). Every test program (support/harness)
// and the guard of each end-to-end file (leftover-guard) enter it before
// their tests begin:
//  - the settings that the system's programs read from the environment are
//    dropped: every RAZUD_*, VEDEZ_* and KORVENDAL_* variable but the tests'
//    own (kTestsOwnVariables), YAML_MCP_PATH and XDG_RUNTIME_DIR;
//  - HOME is a temporary folder of the process's own (own_home()), so that
//    no ~/.vedez.ini or token file of the user's is read or written;
//  - RAZUD_HOST and RAZUD_PORT name a loopback port that refuses every
//    connection (refusing_port()): a program that a test does not point at
//    a measurement server of its own finds none, rather than the user's.
// A test sets what it needs on top of that (test_support::ScopedEnv, the
// environment of a program it starts).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace test_support {

// The KORVENDAL_* variables that the test harness itself reads, kept.
inline constexpr std::array<std::string_view, 4> kTestsOwnVariables = {
    "KORVENDAL_SOURCE_DIR", "KORVENDAL_BINARY_DIR", "KORVENDAL_BUILD", "KORVENDAL_UPDATE_GOLDEN"};

// Makes this process's environment the tests' own, as above (once: later
// calls do nothing). Throws std::runtime_error when the HOME cannot be made
// or the refusing port cannot be held.
void enter_test_environment();

// The process's own HOME: a temporary folder made and set as HOME at the
// first call (at the latest when the test program starts), removed with
// everything in it when the process that made it ends (not a forked child).
const std::string& own_home();

// A port of 127.0.0.1 that this process holds bound but never listens on,
// for its whole life: a connection to it is refused at once, and no other
// program can listen there meanwhile. The same port at every call.
int refusing_port();

}  // namespace test_support
