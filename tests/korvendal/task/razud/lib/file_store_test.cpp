#include "korvendal/task/razud/lib/file_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "base/errors.hpp"
#include "korvendal/task/razud/lib/pickle.hpp"
#include "python_run.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = korvendal::registry;
using base::Value;
using ::testing::HasSubstr;

bool has_file() { return fs::exists("parameters.pkl"); }
Value stored() { return korvendal::pickle::loads(kvtest::read_file("parameters.pkl")); }

// Captures what the default logger writes while it lives.
class LogCapture {
 public:
  LogCapture() : old_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::logger> old_;
};

TEST(FileStore, WithoutAFile) {
  kvtest::Sandbox box;
  EXPECT_EQ(reg::_query_config("Q0"), Value());
  EXPECT_EQ(reg::_query_config("Q0", 3), Value(3));
  EXPECT_EQ(reg::_export_config(), base::dict({}));
  EXPECT_FALSE(has_file());

  reg::_update_config(base::dict({{"a", 1}, {"b", base::list({1.5, "x"})}}));
  EXPECT_EQ(stored(), base::dict({{"a", 1}, {"b", base::list({1.5, "x"})}}));
}

TEST(FileStore, ChangingOperationsCreateAnEmptyFile) {
  const std::pair<const char*, std::function<void()>> ops[] = {
      {"update {}", [] { reg::_update_config(base::dict({})); }},
      {"delete", [] { reg::_delete_config("absent"); }},
      {"clear", [] { reg::_clear_config(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    kvtest::Sandbox box;
    op();
    ASSERT_TRUE(has_file());
    EXPECT_EQ(stored(), base::dict({}));
  }
}

TEST(FileStore, KeysAreWholeAndValuesReplacedWhole) {
  kvtest::Sandbox box;
  reg::_update_config(base::dict({{"Q0", base::dict({{"b", 2}})}}));
  reg::_update_config(base::dict({{"Q0", base::dict({{"a", 1}})}, {"a.b", 1}, {"a", 0}}));
  EXPECT_EQ(reg::_query_config("Q0"), base::dict({{"a", 1}}));
  EXPECT_EQ(reg::_query_config("a.b"), Value(1));
  EXPECT_EQ(reg::_query_config("Q0.a"), Value());

  reg::_delete_config("a");
  EXPECT_EQ(reg::_export_config(), base::dict({{"Q0", base::dict({{"a", 1}})}, {"a.b", 1}}));
  reg::_delete_config("nothing");
  EXPECT_EQ(reg::_export_config(), base::dict({{"Q0", base::dict({{"a", 1}})}, {"a.b", 1}}));

  Value exported = reg::_export_config();
  exported.as_dict().set("added", 1);
  EXPECT_EQ(reg::_query_config("added"), Value());

  reg::_clear_config();
  EXPECT_TRUE(has_file());
  EXPECT_EQ(reg::_export_config(), base::dict({}));
}

TEST(FileStore, TheFileFollowsTheWorkingDirectory) {
  kvtest::Sandbox box;
  kvtest::make_dirs(box.path("one"));
  kvtest::make_dirs(box.path("two"));
  box.chdir(box.path("one"));
  reg::_update_config(base::dict({{"k", 1}}));
  box.chdir(box.path("two"));
  EXPECT_EQ(reg::_query_config("k"), Value());
  reg::_update_config(base::dict({{"k", 2}}));
  box.chdir(box.path("one"));
  EXPECT_EQ(reg::_query_config("k"), Value(1));
}

TEST(FileStore, PythonSharesTheFile) {
  kvtest::Sandbox box;
  reg::_update_config(base::dict({{"Q0.freq", 4.5e9}, {"Q1", base::dict({{"bias", -0.25}})}}));
  kvtest::run_python(R"(
import pickle
with open('parameters.pkl', 'rb') as f:
    d = pickle.load(f)
assert d == {'Q0.freq': 4.5e9, 'Q1': {'bias': -0.25}}, d
d['from python'] = (1, 'two')
with open('parameters.pkl', 'wb') as f:
    pickle.dump(d, f)
)");
  EXPECT_EQ(reg::_query_config("from python"), base::tuple({1, "two"}));
  EXPECT_EQ(reg::_query_config("Q0.freq"), Value(4.5e9));

  // The first change rewrites Python's file whole; the next edits ours.
  reg::_update_config(base::dict({{"Q1", base::dict({{"bias", 0.5}})}}));
  reg::_update_config(base::dict({{"Q2.new", base::list({1, 2})}}));
  reg::_delete_config("Q0.freq");
  kvtest::run_python(R"(
import pickle
with open('parameters.pkl', 'rb') as f:
    d = pickle.load(f)
assert d == {'Q1': {'bias': 0.5}, 'from python': (1, 'two'), 'Q2.new': [1, 2]}, d
assert list(d) == ['Q1', 'from python', 'Q2.new'], list(d)
)");
}

// A write that fails leaves the previous file byte for byte, and no
// temporary file behind.
TEST(FileStore, FailedWritesLeaveThePreviousFile) {
  struct Case {
    const char* name;
    std::function<void(kvtest::Sandbox&)> arrange;
    std::function<void()> act;
    std::function<void(kvtest::Sandbox&)> undo;
  };
  const Case cases[] = {
      {"value the codec cannot store", [](kvtest::Sandbox&) {},
       [] { reg::_update_config(base::dict({{"c", Value(std::complex<double>(0, 1))}})); },
       [](kvtest::Sandbox&) {}},
      {"disk full halfway", [](kvtest::Sandbox&) { reg::testing::fail_writes_after(40); },
       [] { reg::_update_config(base::dict({{"new", std::string(500, 'n')}})); },
       [](kvtest::Sandbox&) { reg::testing::fail_writes_after(std::nullopt); }},
      {"disk full on clear", [](kvtest::Sandbox&) { reg::testing::fail_writes_after(0); },
       [] { reg::_clear_config(); },
       [](kvtest::Sandbox&) { reg::testing::fail_writes_after(std::nullopt); }},
      {"read-only directory",
       [](kvtest::Sandbox& b) {
         // Writable for everyone, in a directory nobody may write to.
         fs::permissions("parameters.pkl", fs::perms::all);
         fs::permissions(b.dir(), fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
       },
       [] {
         int rc = kvtest::run_unprivileged([] {
           try {
             reg::_delete_config("a");
           } catch (const base::PermissionError&) {
             return 0;
           }
           return 1;
         });
         if (rc == 0) throw base::PermissionError("as expected");
       },
       [](kvtest::Sandbox& b) { fs::permissions(b.dir(), fs::perms::owner_all); }},
      {"not a mapping", [](kvtest::Sandbox&) {},
       [] { reg::_update_config(base::list({base::tuple({"a", 2})})); }, [](kvtest::Sandbox&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::Sandbox box;
    reg::_update_config(base::dict({{"a", 1}, {"b", base::list({1, 2})}}));
    const std::string before = kvtest::read_file("parameters.pkl");
    c.arrange(box);
    EXPECT_THROW(c.act(), base::Error);
    c.undo(box);
    EXPECT_EQ(kvtest::read_file("parameters.pkl"), before);
    int entries = 0;
    for (const auto& e : fs::directory_iterator(box.dir())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
  }
}

TEST(FileStore, WriteErrorsNameTheFile) {
  kvtest::Sandbox box;
  reg::testing::fail_writes_after(0);
  try {
    reg::_update_config(base::dict({{"a", 1}}));
    ADD_FAILURE() << "no error";
  } catch (const base::OSError& e) {
    EXPECT_EQ(e.message(), "cannot write parameter file '" + box.path("parameters.pkl") +
                               "': [Errno 28] No space left on device");
  }
  reg::testing::fail_writes_after(std::nullopt);
  EXPECT_FALSE(has_file());
}

TEST(FileStore, NotAMappingIsRefusedWithPythonsText) {
  kvtest::Sandbox box;
  try {
    reg::_update_config(base::list({}));
    ADD_FAILURE() << "no error";
  } catch (const base::AttributeError& e) {
    EXPECT_EQ(e.message(), "'list' object has no attribute 'items'");
  }
  EXPECT_FALSE(has_file());
}

// A file that exists but cannot be decoded: changes raise and keep it,
// lookups count it as empty with a warning, clear replaces it.
TEST(FileStore, UnreadableFile) {
  const std::pair<const char*, std::string> contents[] = {
      {"corrupt", std::string("\x80\x04\x95garbage", 10)},
      {"not a mapping", korvendal::pickle::dumps(base::list({1, 2}))},
  };
  for (const auto& [name, content] : contents) {
    SCOPED_TRACE(name);
    kvtest::Sandbox box;
    kvtest::write_file("parameters.pkl", content);
    for (auto op : {std::function<void()>([] { reg::_update_config(base::dict({{"a", 1}})); }),
                    std::function<void()>([] { reg::_delete_config("a"); })}) {
      try {
        op();
        ADD_FAILURE() << "no error";
      } catch (const korvendal::pickle::DecodeError& e) {
        EXPECT_THAT(e.message(),
                    HasSubstr("parameter file '" + box.path("parameters.pkl") + "' cannot be read ("));
        EXPECT_THAT(e.message(), HasSubstr("it was left unchanged and nothing was written"));
      }
      EXPECT_EQ(kvtest::read_file("parameters.pkl"), content);
    }
    {
      LogCapture log;
      EXPECT_EQ(reg::_query_config("a", "dflt"), Value("dflt"));
      EXPECT_EQ(reg::_export_config(), base::dict({}));
      EXPECT_THAT(log.text(), HasSubstr("parameter file '" + box.path("parameters.pkl") +
                                        "' cannot be read"));
    }
    reg::_clear_config();
    EXPECT_EQ(stored(), base::dict({}));
  }
}

TEST(FileStore, UnreadableForThePermissions) {
  kvtest::Sandbox box;
  reg::_update_config(base::dict({{"a", 1}}));
  fs::permissions("parameters.pkl", fs::perms::none);
  fs::permissions(box.dir(), fs::perms::all);
  const std::string before = kvtest::read_file("parameters.pkl");
  int rc = kvtest::run_unprivileged([] {
    try {
      reg::_update_config(base::dict({{"b", 1}}));
      return 1;
    } catch (const base::PermissionError& e) {
      if (e.message().find("[Errno 13] Permission denied") == std::string::npos) return 2;
    }
    return reg::_query_config("a") == Value() ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(kvtest::read_file("parameters.pkl"), before);
}

TEST(FileStore, KeepsPermissionsAndWritesThroughALink) {
  kvtest::Sandbox box;
  kvtest::make_dirs(box.path("shared"));
  reg::_update_config(base::dict({{"a", 1}}));
  fs::rename("parameters.pkl", box.path("shared/params.pkl"));
  fs::permissions(box.path("shared/params.pkl"), fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read);
  fs::create_symlink("shared/params.pkl", "parameters.pkl");

  reg::_update_config(base::dict({{"b", 2}}));
  EXPECT_TRUE(fs::is_symlink("parameters.pkl"));
  EXPECT_EQ(korvendal::pickle::loads(kvtest::read_file(box.path("shared/params.pkl"))),
            base::dict({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(fs::status(box.path("shared/params.pkl")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
