// One way for tests to check an error: its kind and its exact text.
//
//   expect_error<base::KeyError>([&] { tree.query("a.b"); }, "'a.b'");
//   expect_error_containing<base::ValueError>([&] { ... }, "column 4");
//
// A call that throws nothing, or throws another kind, fails the test with
// what was seen instead.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "base/errors.hpp"

namespace test_support {

namespace detail {

template <class Kind, class Fn>
std::string caught_message(Fn&& fn, bool* caught) {
  *caught = false;
  try {
    fn();
  } catch (const Kind& e) {
    *caught = true;
    return e.what();
  } catch (const base::Error& e) {
    ADD_FAILURE() << "expected " << typeid(Kind).name() << ", got " << e.formatted();
    return {};
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected " << typeid(Kind).name() << ", got std::exception: " << e.what();
    return {};
  }
  ADD_FAILURE() << "expected " << typeid(Kind).name() << ", but nothing was thrown";
  return {};
}

}  // namespace detail

template <class Kind, class Fn>
void expect_error(Fn&& fn, std::string_view text) {
  bool caught = false;
  const std::string message = detail::caught_message<Kind>(std::forward<Fn>(fn), &caught);
  if (caught) {
    EXPECT_EQ(message, text);
  }
}

template <class Kind, class Fn>
void expect_error_containing(Fn&& fn, std::string_view part) {
  bool caught = false;
  const std::string message = detail::caught_message<Kind>(std::forward<Fn>(fn), &caught);
  if (caught) {
    EXPECT_NE(message.find(part), std::string::npos) << "message: " << message;
  }
}

// The error a call ends in, as (kind, text); ("", "no error") when it ends
// without one. For tables whose rows end in errors of several kinds.
template <class Fn>
std::pair<std::string, std::string> error_of(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const base::Error& e) {
    return {e.kind(), e.what()};
  }
  return {"", "no error"};
}

}  // namespace test_support
