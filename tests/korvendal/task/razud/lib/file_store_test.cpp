/*
 * Tests the parameter store behind korvendal::registry's _query_config, _update_config,
 * _delete_config, _clear_config and _export_config, which keep a pickled mapping in parameters.pkl
 * in the current working directory. Each test runs in a kvtest::Sandbox. stored() decodes the file
 * directly, and run_python lets Python read and write the same file to check the format both ways.
 * The cases cover reads without a file, whole-key replacement, failed writes leaving the previous
 * bytes, undecodable or unsupported content, permissions and links, concurrent and killed writers,
 * and entries that other users plant. LogCapture redirects the default spdlog logger so warnings
 * logged by lookups can be checked.
 */
#include "korvendal/task/razud/lib/file_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "korvendal/task/razud/lib/pickle.hpp"
#include "support/expect.hpp"
#include "support/python_run.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = korvendal::registry;
using base::Value;
using ::testing::HasSubstr;

// Relative to the working directory, like the store itself.
bool has_file() { return fs::exists("parameters.pkl"); }
// Decodes the file's raw bytes with the pickle module, bypassing the store.
Value stored() { return korvendal::pickle::loads(kvtest::read_file("parameters.pkl")); }

// Captures what the default logger writes while it lives.
class LogCapture {
 public:
  // The previous default logger is kept so the destructor can put it back. The new logger's sink
  // writes into text_.
  LogCapture() : old_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  // Restores the earlier logger, so output after the capture goes where it went before.
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::logger> old_;
};

// Lookups and export without a file return None, the given default or an empty dict, and none of
// them create the file. The first update creates it.
TEST(FileStore, WithoutAFile) {
  kvtest::Sandbox box;
  EXPECT_EQ(reg::_query_config("Q0"), Value());
  EXPECT_EQ(reg::_query_config("Q0", 3), Value(3));
  EXPECT_EQ(reg::_export_config(), base::dict({}));
  EXPECT_FALSE(has_file());

  reg::_update_config(base::dict({{"a", 1}, {"b", base::list({1.5, "x"})}}));
  EXPECT_EQ(stored(), base::dict({{"a", 1}, {"b", base::list({1.5, "x"})}}));
}

// Every changing operation writes the file even when nothing changes: an empty update, deleting an
// absent key, and clear all leave an empty mapping on disk.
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

// Keys are whole strings with no nesting: "a.b" is its own key, and "Q0.a" finds nothing inside
// Q0. An update replaces a key's value whole, so Q0's old {"b": 2} is gone.
TEST(FileStore, KeysAreWholeAndValuesReplacedWhole) {
  kvtest::Sandbox box;
  reg::_update_config(base::dict({{"Q0", base::dict({{"b", 2}})}}));
  reg::_update_config(base::dict({{"Q0", base::dict({{"a", 1}})}, {"a.b", 1}, {"a", 0}}));
  EXPECT_EQ(reg::_query_config("Q0"), base::dict({{"a", 1}}));
  EXPECT_EQ(reg::_query_config("a.b"), Value(1));
  EXPECT_EQ(reg::_query_config("Q0.a"), Value());

  reg::_delete_config("a");
  EXPECT_EQ(reg::_export_config(), base::dict({{"Q0", base::dict({{"a", 1}})}, {"a.b", 1}}));
  // Deleting a key that is not there raises nothing and changes nothing.
  reg::_delete_config("nothing");
  EXPECT_EQ(reg::_export_config(), base::dict({{"Q0", base::dict({{"a", 1}})}, {"a.b", 1}}));

  Value exported = reg::_export_config();
  // Export returns a copy; changing it leaves the store as it was.
  exported.as_dict().set("added", 1);
  EXPECT_EQ(reg::_query_config("added"), Value());

  // Clear leaves the file in place, holding an empty mapping.
  reg::_clear_config();
  EXPECT_TRUE(has_file());
  EXPECT_EQ(reg::_export_config(), base::dict({}));
}

// The file's path is taken from the working directory at each call, so "one" and "two" keep
// separate stores.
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
  // A tuple written by Python comes back as a tuple, not as a list.
  EXPECT_EQ(reg::_query_config("from python"), base::tuple({1, "two"}));
  EXPECT_EQ(reg::_query_config("Q0.freq"), Value(4.5e9));

  // The first change rewrites Python's file whole; the next edits ours.
  reg::_update_config(base::dict({{"Q1", base::dict({{"bias", 0.5}})}}));
  reg::_update_config(base::dict({{"Q2.new", base::list({1, 2})}}));
  reg::_delete_config("Q0.freq");
  // The final assert checks key order: Q1 keeps its place when updated, Q2.new is appended, and
  // deleting Q0.freq leaves the rest in order.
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
  // arrange sets up the failure, act must throw some base::Error, and undo lifts the failure so
  // the file can be read back and the sandbox cleaned.
  struct Case {
    const char* name;
    std::function<void(kvtest::Sandbox&)> arrange;
    std::function<void()> act;
    std::function<void(kvtest::Sandbox&)> undo;
  };
  // fail_writes_after is a test hook that makes writes fail with no space after the given count;
  // nullopt turns it off again.
  const Case cases[] = {
      {"value the codec cannot store", [](kvtest::Sandbox&) {},
       [] { reg::_update_config(base::dict({{"c", Value(base::Array::real({1.0, 2.0}))}})); },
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
         // The file itself is writable by all, but its directory is not writable, so the delete
         // must fail with PermissionError.
         fs::permissions(b.dir(), fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
       },
       [] {
         // The child returns 0 only if it saw PermissionError. Throwing one here lets EXPECT_THROW
         // check that the act failed as it should.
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
    // Each case starts from a known file whose exact bytes are kept in before.
    reg::_update_config(base::dict({{"a", 1}, {"b", base::list({1, 2})}}));
    const std::string before = kvtest::read_file("parameters.pkl");
    c.arrange(box);
    EXPECT_THROW(c.act(), base::Error);
    c.undo(box);
    EXPECT_EQ(kvtest::read_file("parameters.pkl"), before);
    // Only parameters.pkl may remain in the sandbox directory.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(box.dir())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
  }
}

// fail_writes_after(0) makes the first write fail. The message names the file and carries Python's
// OSError form with errno 28, and no file is left after the failed first write.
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

// A value without items() is refused with Python's AttributeError text before any file is created.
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
  // One content is bytes that do not decode; the other is a valid pickle of a list, which decodes
  // but is not a mapping.
  const std::pair<const char*, std::string> contents[] = {
      {"corrupt", std::string("\x80\x04\x95garbage", 10)},
      {"not a mapping", korvendal::pickle::dumps(base::list({1, 2}))},
  };
  for (const auto& [name, content] : contents) {
    SCOPED_TRACE(name);
    kvtest::Sandbox box;
    kvtest::write_file("parameters.pkl", content);
    // Both update and delete must raise DecodeError and leave the bytes as they were.
    for (auto op : {std::function<void()>([] { reg::_update_config(base::dict({{"a", 1}})); }),
                    std::function<void()>([] { reg::_delete_config("a"); })}) {
      try {
        op();
        ADD_FAILURE() << "no error";
      } catch (const korvendal::pickle::DecodeError& e) {
        EXPECT_THAT(e.message(),
                    HasSubstr("parameter file '" + box.path("parameters.pkl") + "' cannot be read ("));
        EXPECT_THAT(e.message(), HasSubstr("it was left unchanged and nothing was written"));
        if (std::string(name) == "not a mapping") {
          EXPECT_THAT(e.message(), HasSubstr("(it holds a list, not a mapping"));
        }
      }
      EXPECT_EQ(kvtest::read_file("parameters.pkl"), content);
    }
    {
      // Lookups do not raise: the query returns its default, export returns an empty dict, and a
      // warning naming the file is logged.
      LogCapture log;
      EXPECT_EQ(reg::_query_config("a", "dflt"), Value("dflt"));
      EXPECT_EQ(reg::_export_config(), base::dict({}));
      EXPECT_THAT(log.text(), HasSubstr("parameter file '" + box.path("parameters.pkl") +
                                        "' cannot be read"));
    }
    // Clear replaces the unreadable file with an empty mapping.
    reg::_clear_config();
    EXPECT_EQ(stored(), base::dict({}));
  }
}

// The file's mode is none while the directory is open to all, so only the file's own permissions
// stand in the way.
TEST(FileStore, UnreadableForThePermissions) {
  kvtest::Sandbox box;
  reg::_update_config(base::dict({{"a", 1}}));
  fs::permissions("parameters.pkl", fs::perms::none);
  fs::permissions(box.dir(), fs::perms::all);
  const std::string before = kvtest::read_file("parameters.pkl");
  // Inside the child, update must raise PermissionError carrying errno 13's text, and the query
  // must return None instead of raising. The return codes 1, 2 and 3 show which step broke.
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
  // The failed update did not touch the file.
  EXPECT_EQ(kvtest::read_file("parameters.pkl"), before);
}

// The file is moved to shared and replaced by a relative link. The update writes the target,
// leaves the link a link, and keeps the target's owner-read/write, group-read mode.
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

// A kind that no Value holds (bytearray), in a file that Python wrote:
// changes name the key path and the kind and write nothing; lookups count
// the file as empty with a warning.
TEST(FileStore, ValuesThatNoValueKindHolds) {
  const std::pair<const char*, std::string> cases[] = {
      {"{'Q0': {'f': 1.5, 'raw': bytearray(b'\\x00\\x01')}, 'Q1': {'f': 2}}",
       "the value at ['Q0']['raw'] is bytearray"},
  };
  for (const auto& [python, where] : cases) {
    // Both protocol 0 and protocol 4 are decoded far enough to reach the bytearray. The message
    // gives the key path and the kinds that are read.
    for (int protocol : {0, 4}) {
      SCOPED_TRACE(std::string(python) + " protocol " + std::to_string(protocol));
      kvtest::Sandbox box;
      kvtest::run_python("import pickle\npickle.dump(" + std::string(python) +
                         ", open('parameters.pkl', 'wb'), protocol=" + std::to_string(protocol) +
                         ")\n");
      const std::string before = kvtest::read_file("parameters.pkl");
      const std::string message =
          "parameter file '" + box.path("parameters.pkl") + "' cannot be read (cannot decode: " +
          where +
          ", which is not supported (only none, bool, int, float, complex, str, bytes, list, tuple, dict, "
          "set, frozenset and Ellipsis are read)); it was left unchanged and nothing was written";
      test_support::expect_error<korvendal::pickle::DecodeError>(
          [] { reg::_update_config(base::dict({{"Q2", 1}})); }, message);
      test_support::expect_error<korvendal::pickle::DecodeError>([] { reg::_delete_config("Q1"); },
                                                                 message);
      EXPECT_EQ(kvtest::read_file("parameters.pkl"), before);
      LogCapture log;
      EXPECT_EQ(reg::_export_config(), base::dict({}));
      // Export logs the same key path in its warning.
      EXPECT_THAT(log.text(), HasSubstr(where));
    }
  }
}

// Every plain value that Python's pickle holds is read, so the restore-list
// road sees the whole file.
TEST(FileStore, AFileThatPythonReadsIsReadWhole) {
  kvtest::Sandbox box;
  // The loop dumps the same dict with protocols 0 to 5. parameters.pkl ends up with the protocol 5
  // dump, and p5.pkl keeps an identical copy for the comparison below.
  kvtest::run_python(R"(
import pickle
d = {'Q0': {'waveform': {'Z': 'zero()', 'DDS': 'zero()'}, 'f': 5e9}, 'tags': {'a', 'b'},
     'C0': {'waveform': {'Z': 'zero()'}, 'shape': frozenset({1}), 'offset': 1+2j}}
for p in range(6):
    pickle.dump(d, open('parameters.pkl', 'wb'), protocol=p)
    pickle.dump(d, open('p%d.pkl' % p, 'wb'), protocol=p)
)");
  const Value exported = reg::_export_config();
  // A set and a complex number are read as such.
  EXPECT_EQ(exported["tags"], Value(base::Set{"a", "b"}));
  EXPECT_EQ(exported["C0"]["offset"], Value(std::complex<double>(1, 2)));
  // Updating rewrites it with every kind kept; Python reads the same back.
  reg::_update_config(base::dict({{"Q1", base::dict({{"f", 4e9}})}}));
  // Python compares the rewritten file with the original plus Q1. It also checks that the
  // frozenset is still a frozenset and that Q1 was appended after the existing keys.
  EXPECT_EQ(kvtest::run_python(R"(
import pickle
got = pickle.load(open('parameters.pkl', 'rb'))
want = pickle.load(open('p5.pkl', 'rb'))
want['Q1'] = {'f': 4e9}
print(got == want, type(got['C0']['shape']).__name__, list(got))
)"),
            "True frozenset ['Q0', 'tags', 'C0', 'Q1']\n");
}

// ---------------------------------------------------------------- reliability

std::string read_by_python_keys() {
  // Every key ends in ".<n>" with the value n, for example "p1.t3.17" holding 17. Python prints
  // the key count and the number of keys whose value does not match.
  return kvtest::run_python(R"(
import pickle
d = pickle.load(open('parameters.pkl', 'rb'))
bad = [k for k, v in d.items() if v != int(k.rsplit('.', 1)[1])]
print(len(d), len(bad))
)");
}

// Counts the entries that start with the prefix the store's temporaries carry, ".parameters.pkl.".
std::size_t temporaries_in(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The bool adds 1 for each match.
    n += e.path().filename().string().starts_with(".parameters.pkl.");
  }
  return n;
}

// Processes and threads writing their own keys at once: every acknowledged
// key is in the file, as Python reads it. (In a memory file system where
// there is one: the syncs of a disk would only make the suite slow.)
void concurrent_writers(int processes, int threads) {
  // Every thread writes kWrites distinct keys, so the expected total is processes × threads × 200.
  constexpr int kWrites = 200;
  kvtest::Sandbox box;
  // When /dev/shm exists, the writers work in a fresh directory there; it is removed at the end.
  if (fs::is_directory("/dev/shm")) {
    char dir[] = "/dev/shm/kv-writers-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    box.chdir(dir);
  }
  // Taken before forking, so the checks after the children finish look in the same directory.
  const std::string here = fs::current_path().string();
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    // Each child runs its threads, counts updates that threw, and leaves with _exit. That skips
    // atexit handlers and stdio flushing inherited from the test process, and reports 1 if any
    // update failed.
    if (pid == 0) {
      std::atomic<int> failures{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        // Each thread captures its own t, and the key "p<p>.t<t>.<i>" is unique across every
        // process and thread.
        workers.emplace_back([&, t] {
          std::string key;
          for (int i = 0; i < kWrites; ++i) {
            key.assign("p");
            key += std::to_string(p);
            key += ".t";
            key += std::to_string(t);
            key += '.';
            key += std::to_string(i);
            try {
              reg::_update_config(base::dict({{key, i}}));
            } catch (...) {
              ++failures;
            }
          }
        });
      }
      for (auto& w : workers) w.join();
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Every child must exit normally with status 0, meaning none of its updates threw.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // For example, 4 processes with 4 threads must leave "3200 0": every key present and none with a
  // wrong value.
  EXPECT_EQ(read_by_python_keys(), std::to_string(processes * threads * kWrites) + " 0\n");
  EXPECT_EQ(temporaries_in(here), 0u);
  // The directory is left before it is removed.
  if (here.starts_with("/dev/shm/")) {
    box.chdir(box.dir());
    fs::remove_all(here);
  }
}

TEST(FileStoreReliability, TwoProcessesOneThreadEachLoseNothing) { concurrent_writers(2, 1); }
TEST(FileStoreReliability, TwoProcessesFourThreadsEachLoseNothing) { concurrent_writers(2, 4); }
TEST(FileStoreReliability, FourProcessesOneThreadEachLoseNothing) { concurrent_writers(4, 1); }
TEST(FileStoreReliability, FourProcessesFourThreadsEachLoseNothing) { concurrent_writers(4, 4); }

// A writer killed in the middle of its writes leaves the file as Python reads
// it; the next write removes the temporaries it left.
TEST(FileStoreReliability, KilledWritersLeaveAReadableFileAndNoTemporariesAfterTheNextWrite) {
  kvtest::Sandbox box;
  // The large value makes every rewrite slow, so a kill is likely to land while a temporary
  // exists.
  reg::_update_config(base::dict({{"big", std::string(2500000, 'b')}, {"n.0", 0}}));
  std::size_t left = 0;
  // Up to 40 forks are tried until a kill leaves at least one temporary behind.
  for (int attempt = 0; attempt < 40 && left == 0; ++attempt) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child rewrites the file forever and only ends when it is killed.
      for (int i = 1;; ++i) reg::_update_config(base::dict({{"n." + std::to_string(i), i}}));
    }
    // Once its temporary is there, the writer is in the middle of a write.
    const std::string mine = ".parameters.pkl." + std::to_string(pid) + ".";
    // Busy-waits until this child's temporary appears, so the kill falls inside a write.
    for (bool writing = false; !writing;) {
      for (const auto& e : fs::directory_iterator(box.dir())) {
        writing = writing || e.path().filename().string().starts_with(mine);
      }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    left = temporaries_in(box.dir());
    // After each kill, Python must still read the file with the large value at full length.
    const std::string counts = kvtest::run_python(R"(
import pickle
d = pickle.load(open('parameters.pkl', 'rb'))
print(len(d['big']))
)");
    EXPECT_EQ(counts, "2500000\n");
  }
  ASSERT_GT(left, 0u) << "no writer was caught in the middle of a write";
  // One write from this process removes the temporaries the killed children left.
  reg::_update_config(base::dict({{"after", 1}}));
  EXPECT_EQ(temporaries_in(box.dir()), 0u);
  EXPECT_EQ(reg::_query_config("after"), Value(1));
}

// A link placed at the names the temporaries take is never written through.
TEST(FileStore, TemporariesNeverFollowALink) {
  kvtest::Sandbox box;
  reg::_update_config(base::dict({{"a", 1}}));
  kvtest::write_file(box.path("victim"), "victim");
  // Links are placed at the names the next 20 temporaries of this process will take, all pointing
  // at victim. The update must neither write through them nor fail.
  const std::uint64_t next = base::files::next_temporary_number();
  for (std::uint64_t k = next; k < next + 20; ++k) {
    fs::create_symlink(box.path("victim"), box.path(".parameters.pkl." + std::to_string(getpid()) +
                                                    "." + std::to_string(k) + ".tmp"));
  }
  reg::_update_config(base::dict({{"b", 2}}));
  EXPECT_EQ(kvtest::read_file(box.path("victim")), "victim");
  EXPECT_EQ(reg::_export_config(), base::dict({{"a", 1}, {"b", 2}}));
}

// An entry that another user planted in a folder others can write (the
// file, a link under its name, dangling or not, or the file our own link
// names there) is refused by name; nothing is read, followed or created.
TEST(FileStore, PlantedEntriesInASharedFolderAreRefused) {
  // A uid that is not the test's own; the planting needs root.
  constexpr uid_t kOther = 4242;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  struct Case {
    const char* name;
    std::function<void(const kvtest::Sandbox&)> plant;
    // The reason expected in the message; nullptr means the message names the link's target
    // instead.
    const char* what;
  };
  const Case cases[] = {
      {"a link to a file of ours",
       [](const kvtest::Sandbox& box) {
         fs::create_symlink(box.path("victim"), "parameters.pkl");
         // lchown changes the owner of the link itself, not of its target.
         ASSERT_EQ(::lchown("parameters.pkl", kOther, kOther), 0);
       },
       "is a symbolic link owned by another user in a folder others can write"},
      {"a dangling link",
       [](const kvtest::Sandbox& box) {
         // The link points at "created", which must never come into existence.
         fs::create_symlink(box.path("created"), "parameters.pkl");
         ASSERT_EQ(::lchown("parameters.pkl", kOther, kOther), 0);
       },
       "is a symbolic link owned by another user in a folder others can write"},
      {"a file",
       [](const kvtest::Sandbox&) {
         kvtest::write_file("parameters.pkl", korvendal::pickle::dumps(base::dict({{"f", 9}})));
         ASSERT_EQ(::chown("parameters.pkl", kOther, kOther), 0);
       },
       "is owned by another user in a folder others can write"},
      {"our link to another user's file",
       [](const kvtest::Sandbox& box) {
         kvtest::write_file(box.path("theirs"), korvendal::pickle::dumps(base::dict({{"f", 9}})));
         ASSERT_EQ(::chown(box.path("theirs").c_str(), kOther, kOther), 0);
         // This link is ours, but the file it names belongs to the other user.
         fs::create_symlink(box.path("theirs"), "parameters.pkl");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::Sandbox box;
    const std::string victim = korvendal::pickle::dumps(base::dict({{"mine", 1}}));
    kvtest::write_file(box.path("victim"), victim);
    c.plant(box);
    // The folder becomes writable by everyone, with the sticky bit, only after the entry is
    // planted.
    fs::permissions(box.dir(), fs::perms::all | fs::perms::sticky_bit);
    const std::string message =
        "parameter file '" + box.path("parameters.pkl") + "' " +
        (c.what ? std::string(c.what)
                : "links to '" + box.path("theirs") + "', which is owned by another user in a folder others can write") +
        "; it was not used and nothing was read or written";
    // Update, query and clear all refuse with the same message, which ends by saying nothing was
    // read or written.
    test_support::expect_error<base::PermissionError>([] { reg::_update_config(base::dict({{"b", 2}})); }, message);
    test_support::expect_error<base::PermissionError>([] { reg::_query_config("f"); }, message);
    test_support::expect_error<base::PermissionError>([] { reg::_clear_config(); }, message);
    // Nothing was written through a link to victim.
    EXPECT_EQ(kvtest::read_file(box.path("victim")), victim);
    EXPECT_FALSE(fs::exists(box.path("created")));
    // In a folder only its owner may write, the same entry is used.
    fs::permissions(box.dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    EXPECT_NO_THROW(reg::_update_config(base::dict({{"b", 2}})));
    EXPECT_EQ(reg::_query_config("b"), Value(2));
  }
}

}  // namespace
