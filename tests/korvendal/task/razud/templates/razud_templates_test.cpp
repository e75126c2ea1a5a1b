// The template package: loading order effects, once-per-process loading,
// failed loads that leave nothing behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/python/interpreter.hpp"

namespace {

using template_test::TemplateTest;
namespace rt = korvendal::razud_templates;

std::vector<std::string> sys_path() {
  korvendal::python::Gil gil;
  return korvendal::python::search_path();
}

class TemplatePackage : public TemplateTest {};

TEST_F(TemplatePackage, EveryLoadedTemplateButOptDeltaPutsTheWorkingDirectoryFirst) {
  const std::string cwd = std::filesystem::current_path().string();
  const auto before = sys_path();
  load("t1_1d");
  auto after = sys_path();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.front(), cwd);
  load("spectrum");  // a second, identical entry at the front
  after = sys_path();
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[0], cwd);
  EXPECT_EQ(after[1], cwd);
  load("opt_delta");
  EXPECT_EQ(sys_path().size(), before.size() + 2);
  load("t1_1d");  // already loaded: nothing happens
  EXPECT_EQ(sys_path().size(), before.size() + 2);
}

TEST_F(TemplatePackage, AFailedLoginLeavesTheTemplateUnloadedAndTheNextLoadTriesAgain) {
  server().fail_at("login", 1, "ConnectionRefusedError", "[Errno 111] Connection refused");
  EXPECT_THROW(load("powershift"), base::ConnectionRefusedError);
  EXPECT_FALSE(rt::is_loaded("powershift"));
  auto& t = load("powershift");
  EXPECT_TRUE(rt::is_loaded("powershift"));
  EXPECT_EQ(t.module_name(), "razud_templates.powershift");
}

TEST_F(TemplatePackage, AnUnknownModuleIsNotFound) {
  try {
    load("nope");
    ADD_FAILURE();
  } catch (const base::ModuleNotFoundError& e) {
    EXPECT_STREQ(e.what(), "No module named 'razud_templates.nope'");
  }
}

TEST_F(TemplatePackage, TheFourTemplatesThatLogInDoSoAtLoad) {
  for (const auto& m : rt::module_names()) {
    server().reset_test();
    load(m);
    int logins = 0;
    for (const auto& c : server().calls()) logins += c.items()[0] == base::Value("login");
    const bool logs_in = m == "S21_template" || m == "S21vsflux_scan" || m == "powershift" ||
                         m == "rabi_in_group";
    EXPECT_EQ(logins, logs_in ? 1 : 0) << m;
  }
}

}  // namespace
