/*
 * Tests the global warning machinery: records taken with CatchWarnings, the default actions per
 * category, the always, error and ignore actions, and restoring actions when a catch ends. Each
 * test starts from reset state, and shown warnings go to `shown_` through a sink.
 */
#include "base/warnings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/expect.hpp"

namespace {

using base::WarningAction;
using base::WarningCategory;

// The location is a defaulted argument, so a record names the caller's line, not the line inside
// this helper.
void deprecated_member(std::source_location where = std::source_location::current()) {
  base::warn(WarningCategory::DeprecationWarning, "old member", where);
}

class Warnings : public ::testing::Test {
 protected:
  void SetUp() override {
    base::reset_warnings();
    // Warning state is global, so resetting here and in TearDown keeps one test's once-cache or
    // actions from reaching the next.
    base::set_warning_sink([this](const std::string& line) { shown_.push_back(line); });
  }
  void TearDown() override {
    // Cleared before the fixture dies, since the sink captures `this`.
    base::set_warning_sink(nullptr);
    base::reset_warnings();
  }
  std::vector<std::string> shown_;
};

TEST_F(Warnings, RecordNamesTheCallingLine) {
  base::CatchWarnings caught;
  // Plus one is the line of the call below.
  const unsigned line = std::source_location::current().line() + 1;
  deprecated_member();
  const auto records = caught.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, WarningCategory::DeprecationWarning);
  EXPECT_EQ(records[0].message, "old member");
  EXPECT_EQ(records[0].line, line);
  EXPECT_NE(records[0].file.find("warnings_test.cpp"), std::string::npos);
  // A recorded warning is not also shown.
  EXPECT_TRUE(shown_.empty());
}

TEST_F(Warnings, DefaultsFollowPython) {
  deprecated_member();  // ignored
  // Under the default once action, three equal texts show one line, and a new text shows again,
  // giving two.
  for (int i = 0; i < 3; ++i) base::warn(WarningCategory::UserWarning, "cached write not sent");  // shown once
  base::warn(WarningCategory::UserWarning, "another text");
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[0], "UserWarning: cached write not sent");
  EXPECT_EQ(shown_[1], "UserWarning: another text");
}

TEST_F(Warnings, AlwaysErrorAndIgnore) {
  base::set_warning_action(WarningCategory::UserWarning, WarningAction::always);
  for (int i = 0; i < 3; ++i) base::warn(WarningCategory::UserWarning, "x");
  EXPECT_EQ(shown_.size(), 3u);
  // With no category given, the action applies to both categories used below.
  base::set_warning_action(WarningAction::error);
  test_support::expect_error<base::DeprecationWarning>([] { deprecated_member(); }, "old member");
  test_support::expect_error<base::UserWarning>([] { base::warn(WarningCategory::UserWarning, "y"); }, "y");
  base::set_warning_action(WarningAction::ignore);
  base::warn(WarningCategory::UserWarning, "z");
  EXPECT_EQ(shown_.size(), 3u);
}

TEST_F(Warnings, CatchRestoresActions) {
  {
    base::CatchWarnings caught;
    EXPECT_EQ(base::warning_action(WarningCategory::UserWarning), WarningAction::record);
  }
  EXPECT_EQ(base::warning_action(WarningCategory::UserWarning), WarningAction::once);
  EXPECT_EQ(base::warning_action(WarningCategory::DeprecationWarning), WarningAction::ignore);
}

}  // namespace
