// The program-wide output stream and the scope that silences it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors.hpp"
#include "base/output.hpp"

namespace {

// Points the program-wide stream at a string for the test's duration.
class Capture {
 public:
  Capture() : text_(std::make_shared<std::ostringstream>()), kept_(base::swap_out(text_)) {}
  ~Capture() { base::swap_out(kept_); }
  std::string text() const { return text_->str(); }
  const std::shared_ptr<std::ostringstream>& stream() const { return text_; }

 private:
  std::shared_ptr<std::ostringstream> text_;
  std::shared_ptr<std::ostream> kept_;
};

}  // namespace

TEST(Output, PrintWritesLinesToTheCurrentStream) {
  Capture cap;
  base::print("Welcome to Korvendal!");
  base::write("a");
  base::write("b\n");
  EXPECT_EQ(cap.text(), "Welcome to Korvendal!\nab\n");
}

TEST(Output, SuppressSilencesAndNestedScopesRestoreTheirOuterStream) {
  Capture cap;
  {
    base::SuppressStdout outer;
    auto outer_null = base::current_out();
    base::print("hidden 1");
    {
      base::SuppressStdout inner;
      EXPECT_NE(base::current_out(), outer_null);
      base::print("hidden 2");
    }
    EXPECT_EQ(base::current_out(), outer_null);
    base::print("hidden 3");
  }
  EXPECT_EQ(base::current_out(), cap.stream());
  base::print("shown");
  EXPECT_EQ(cap.text(), "shown\n");
}

// Code that prints inside a silenced scope may look at its stream's state:
// writing to the null device never fails.
TEST(Output, TheSilencedStreamTakesEveryWriteWithoutFailing) {
  Capture cap;
  {
    base::SuppressStdout quiet;
    auto out = base::current_out();
    *out << "hidden " << 42 << std::string(100000, 'x') << std::endl;
    base::print("hidden too");
    EXPECT_TRUE(out->good());
  }
  EXPECT_EQ(cap.text(), "");
}

TEST(Output, AnExceptionPassingThroughRestores) {
  Capture cap;
  try {
    base::SuppressStdout quiet;
    base::print("hidden");
    throw base::RuntimeError("experiment failed");
  } catch (const base::RuntimeError&) {
  }
  base::print("after");
  EXPECT_EQ(cap.text(), "after\n");
}

TEST(Output, AStreamSwappedInByTheBodyIsClosedOnLeaving) {
  Capture cap;
  const auto path = std::filesystem::temp_directory_path() / "kv-output-test.txt";
  auto file = std::make_shared<std::ofstream>(path);
  {
    base::SuppressStdout quiet;
    auto null = base::swap_out(file);
    EXPECT_NE(null, cap.stream());
    base::print("to the file");
  }
  EXPECT_FALSE(file->is_open());
  EXPECT_EQ(base::current_out(), cap.stream());
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "to the file");
  std::filesystem::remove(path);
}

TEST(Output, FailingToOpenTheNullDeviceChangesNothing) {
  Capture cap;
  base::SuppressStdout::set_null_device("/nonexistent-dir/null");
  try {
    base::SuppressStdout quiet;
    ADD_FAILURE() << "no error";
  } catch (const base::OSError& e) {
    EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: '/nonexistent-dir/null'");
  }
  base::SuppressStdout::set_null_device("/dev/null");
  EXPECT_EQ(base::current_out(), cap.stream());
  base::print("still here");
  EXPECT_EQ(cap.text(), "still here\n");
}

TEST(Output, PrintIsSafeWhileAnotherThreadSwaps) {
  Capture cap;
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) {
      base::SuppressStdout quiet;
      base::print("hidden");
    }
  });
  for (int i = 0; i < 20000; ++i) base::print("line");
  done = true;
  swapper.join();
  // Silencing is cheap, so the swapper may have kept the stream silenced for
  // every print of the loop; this one reaches the capture whatever happened.
  base::print("line");
  // Every line that reached the capture is whole; none of the hidden ones.
  std::istringstream in(cap.text());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line, "line");
    ++count;
  }
  EXPECT_GT(count, 0);
  EXPECT_LE(count, 20001);
}
