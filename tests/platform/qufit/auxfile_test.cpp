// The figure saver: file names confined to the base folder, the working
// directory for a base of None, the data's JSON form, and the errors.
#include "platform/qufit/auxfile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "platform/plot/registry.hpp"
#include "support/expect.hpp"

namespace aux = platform::qufit::auxfile;
namespace fs = std::filesystem;
using base::Value;

namespace {

class Saver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps concurrent test processes out of each other's way;
    // SetUp creates the folder afresh for each test.
    dir_ = fs::temp_directory_path() / ("kv-auxfile-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fig_ = std::make_shared<platform::plot::Figure>(1, platform::plot::FigureOptions{2, 2, 50});
    fig_->add_subplot(111).plot({0, 1}, {1, 0});
  }
  // Removes the folder with everything the test saved in it.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::shared_ptr<platform::plot::Figure> fig_;
};

}  // namespace

TEST(FileTitle, KeepsOnlySafeCharacters) {
  // Every character other than letters, digits, '.', '-' and '_' becomes '_': the opening bracket
  // and quote make "CZ___", the quote, comma, space and quote after Q0 make "____", and the
  // closing quote and bracket make "__".
  EXPECT_EQ(aux::file_title("CZ_['Q0', 'Q1']Q0Q1"), "CZ___Q0____Q1__Q0Q1");
  // Dots survive but every slash is replaced, so the title has no separator left to climb folders
  // with.
  EXPECT_EQ(aux::file_title("../../etc/passwd"), ".._.._etc_passwd");
  EXPECT_EQ(aux::file_title("T1 Q3.v2-b"), "T1_Q3.v2-b");
  // An empty title and ".." both fall back to "figure".
  EXPECT_EQ(aux::file_title(""), "figure");
  EXPECT_EQ(aux::file_title(".."), "figure");
  EXPECT_EQ(aux::file_title("比特"), "______");  // each byte of a character outside the set
}

TEST(DataJson, ArraysAndOtherValues) {
  const Value data = base::dict(
      {{"data", base::dict({{"state", base::Array::integer({1, 2, 2, 1}, {2, 2})},
                            {"iq", base::Array::complex({{1, -1}, {0.5, 0}}, {2})},
                            {"bad", base::Array::real({NAN, INFINITY, -INFINITY})},
                            {"pair", base::tuple({1, "Q0"})},
                            {"z", std::complex<double>(0, 2)},
                            {3, Value()}})}});
  const auto j = nlohmann::json::parse(aux::data_json(data));
  EXPECT_EQ(j["data"]["state"], nlohmann::json::parse(R"({"dtype": "int64", "shape": [2, 2], "data": [1, 2, 2, 1]})"));
  EXPECT_EQ(j["data"]["iq"]["dtype"], "complex128");
  // Complex entries are written as [real, imag] pairs, the same form as the complex scalar z.
  EXPECT_EQ(j["data"]["iq"]["data"], nlohmann::json::parse("[[1.0, -1.0], [0.5, 0.0]]"));
  // JSON has no numbers for non-finite floats, so they are written as the strings "nan", "inf" and
  // "-inf".
  EXPECT_EQ(j["data"]["bad"]["data"], nlohmann::json::parse(R"(["nan", "inf", "-inf"])"));
  EXPECT_EQ(j["data"]["pair"], nlohmann::json::parse(R"([1, "Q0"])"));
  EXPECT_EQ(j["data"]["z"], nlohmann::json::parse("[0.0, 2.0]"));
  // The int key 3 comes out as the text "3", and None becomes null.
  EXPECT_TRUE(j["data"]["3"].is_null());
}

TEST_F(Saver, WritesBothFilesUnderTheBase) {
  const fs::path base = dir_ / "new" / "folder";
  // Both missing folders of the base are created, and the title "a/b c" gives the file names
  // a_b_c.png and a_b_c.json; the png path is returned.
  const fs::path png = aux::saveconfig_old(base::dict({{"data", 1}}), "a/b c", *fig_, Value(base.string()));
  EXPECT_EQ(png, base / "a_b_c.png");
  EXPECT_TRUE(fs::exists(png));
  std::ifstream in(base / "a_b_c.json");
  EXPECT_EQ(nlohmann::json::parse(in), nlohmann::json::parse(R"({"data": 1})"));
  // Nothing but the two files: no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 2);
}

TEST_F(Saver, NoBaseSavesIntoTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is set back right after the call,
  // before any expectation runs.
  fs::current_path(dir_);
  const fs::path png = aux::saveconfig_old(base::dict({}), "fig", *fig_, Value());
  fs::current_path(before);
  EXPECT_EQ(png, dir_ / "fig.png");
  EXPECT_TRUE(fs::exists(dir_ / "fig.json"));
}

TEST_F(Saver, Errors) {
  test_support::expect_error<base::TypeError>([&] { aux::saveconfig_old(base::dict({}), "t", *fig_, Value(3)); },
                                              "saveconfig_old: basepath must be a text or None, not int");
  // A plain file at the base path makes creating the folder fail; only part of the message is
  // checked, since the text after it is not fixed here.
  std::ofstream(dir_ / "file") << "x";
  test_support::expect_error_containing<base::OSError>(
      [&] { aux::saveconfig_old(base::dict({}), "t", *fig_, Value((dir_ / "file").string())); },
      "saveconfig_old: cannot make the folder " + (dir_ / "file").string());
}
