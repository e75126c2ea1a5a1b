#!/usr/bin/env bash
# scripts/check-warnings.sh on build logs in the forms GCC and Clang write:
# which warnings are the project's (it fails, naming them) and which a
# library's (it passes).
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd -P)"
CHECK="$ROOT/scripts/check-warnings.sh"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
failures=0

# case NAME EXPECTED_STATUS EXPECTED_OUTPUT (the log on standard input; the
# build folder is ROOT/build, so "../src/..." is a file of the tree).
case_of() {
  local name="$1" want_status="$2" want_output="$3" output status
  cat >"$TMP/log"
  output="$(bash "$CHECK" "$TMP/log" "$ROOT/build" 2>&1)"
  status=$?
  if [ "$status" != "$want_status" ] || [ "$output" != "$want_output" ]; then
    echo "FAILED: $name"
    echo "  status $status (expected $want_status)"
    echo "  output:"; printf '%s\n' "$output" | sed 's/^/    /'
    echo "  expected:"; printf '%s\n' "$want_output" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

case_of "a warning in a test of the tree" 1 \
"../tests/base/int_text_test.cpp:135:10: warning: suggest explicit braces to avoid ambiguous 'else' [-Wdangling-else]
1 compiler warning in the project's own code (see above)" <<'LOG'
[12/743] Building CXX object tests/base/CMakeFiles/test_base.dir/int_text_test.cpp.o
../tests/base/int_text_test.cpp: In member function 'virtual void {anonymous}::IntText_Table_Test::TestBody()':
../tests/base/int_text_test.cpp:135:10: warning: suggest explicit braces to avoid ambiguous 'else' [-Wdangling-else]
  135 |       if (int_kind == "ok") EXPECT_EQ(hex_of(Value(v)), int_text);
      |          ^
[13/743] Building CXX object src/base/CMakeFiles/kv_base.dir/json.cpp.o
LOG

case_of "a library's code inlined into a function of the tree" 1 \
"/usr/include/c++/12/bits/char_traits.h:431:56: warning: 'void* __builtin_memcpy(void*, const void*, long unsigned int)' accessing 9223372036854775810 or more bytes at offsets [2, 9223372036854775807] and 1 may overlap up to 9223372036854775813 bytes at offset -3 [-Wrestrict]
    (inlined from the project's code at ../src/platform/mcp/tool_call.cpp:116:30)
1 compiler warning in the project's own code (see above)" <<'LOG'
[272/743] Building CXX object src/platform/mcp/CMakeFiles/kv_platform_mcp.dir/tool_call.cpp.o
In file included from /usr/include/c++/12/string:40,
                 from ../src/platform/mcp/tool_call.cpp:2:
In static member function 'static constexpr std::char_traits<char>::char_type* std::char_traits<char>::copy(char_type*, const char_type*, std::size_t)',
    inlined from 'static constexpr void std::__cxx11::basic_string<_CharT, _Traits, _Alloc>::_S_copy(_CharT*, const _CharT*, size_type)' at /usr/include/c++/12/bits/basic_string.h:423:21,
    inlined from 'constexpr std::__cxx11::basic_string<_CharT, _Traits, _Alloc> std::operator+(const _CharT*, __cxx11::basic_string<_CharT, _Traits, _Alloc>&&)' at /usr/include/c++/12/bits/basic_string.h:3541:36,
    inlined from 'platform::mcp::ojson platform::mcp::Dispatcher::call_tool(const platform::mcp::ojson&, bool&) const' at ../src/platform/mcp/tool_call.cpp:116:30:
/usr/include/c++/12/bits/char_traits.h:431:56: warning: 'void* __builtin_memcpy(void*, const void*, long unsigned int)' accessing 9223372036854775810 or more bytes at offsets [2, 9223372036854775807] and 1 may overlap up to 9223372036854775813 bytes at offset -3 [-Wrestrict]
  431 |         return static_cast<char_type*>(__builtin_memcpy(__s1, __s2, __n));
      |                                        ~~~~~~~~~~~~~~~~^~~~~~~~~~~~~~~~~
LOG

case_of "a library's header that an include of the tree reaches" 0 "" <<'LOG'
[80/743] Building CXX object src/platform/mcp/CMakeFiles/kv_platform_mcp.dir/http_transport.cpp.o
In file included from /usr/include/boost/asio/detail/impl/epoll_reactor.ipp:24,
                 from ../src/platform/mcp/http_transport.cpp:3:
/usr/include/boost/asio/detail/socket_ops.hpp:58:3: warning: 'x' may be used uninitialized [-Wmaybe-uninitialized]
   58 |   int x;
      |   ^
LOG

case_of "a library's own inlining: nothing of the tree in the chain" 0 "" <<'LOG'
[81/743] Building CXX object src/x/CMakeFiles/x.dir/a.cpp.o
In member function 'void fmt::v9::detail::buffer<T>::push_back(const T&)',
    inlined from 'void fmt::v9::format_to(OutputIt)' at /usr/include/fmt/format.h:100:5:
/usr/include/fmt/core.h:900:7: warning: array subscript 1 is outside array bounds [-Warray-bounds]
LOG

case_of "an inlined place of the tree does not carry over to the next command" 0 "" <<'LOG'
[1/3] Building CXX object src/a/CMakeFiles/a.dir/a.cpp.o
In function 'int f()',
    inlined from 'int g()' at ../src/a/a.cpp:10:3:
[2/3] Building CXX object src/b/CMakeFiles/b.dir/b.cpp.o
/usr/include/c++/12/bits/stl_algobase.h:431:30: warning: 'memmove' writing 8 bytes into a region of size 0 [-Wstringop-overflow=]
LOG

case_of "absolute paths: the tree's counts, another tree's does not; Clang's form" 1 \
"$ROOT/bench/x/x_bench.cpp:7:12: warning: unused variable 'n' [-Wunused-variable]
1 compiler warning in the project's own code (see above)" <<LOG
[3/9] Building CXX object googletest/CMakeFiles/gtest.dir/src/gtest-all.cc.o
/usr/src/googletest/googletest/src/gtest.cc:100:5: warning: unused variable 'k' [-Wunused-variable]
$ROOT-other/src/a.cpp:1:1: warning: unused function 'h' [-Wunused-function]
[4/9] Building CXX object bench/x/CMakeFiles/bench_x.dir/x_bench.cpp.o
In file included from $ROOT/bench/x/x_bench.cpp:1:
$ROOT/bench/x/x_bench.cpp:7:12: warning: unused variable 'n' [-Wunused-variable]
    7 |   int n = 0;
      |       ^
LOG

case_of "notes, errors and linker warnings are not compiler warnings of the tree" 0 "" <<'LOG'
[5/9] Linking CXX executable bin/x
/usr/bin/ld: warning: libfoo.so.1, needed by /usr/lib/libbar.so, may conflict with libfoo.so.2
../src/a/a.cpp:3:1: note: declared here
../src/a/a.cpp:4:1: error: expected ';' before '}' token
LOG

output="$(bash "$CHECK" "$TMP/missing" 2>&1)"
status=$?
if [ "$status" != 2 ] || [[ "$output" != *"cannot read the build log '$TMP/missing'"* ]]; then
  echo "FAILED: a missing log is an error of its own (status $status): $output"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
