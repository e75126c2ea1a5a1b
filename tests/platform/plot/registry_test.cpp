// The registry of current figures, show(), saving errors that leave no
// file, and two threads rendering at once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/errors.hpp"
#include "platform/plot/registry.hpp"
#include "platform/plot/render.hpp"
#include "support/expect.hpp"
#include "support/plot/figure_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform::plot;
using test_support::expect_error;

// A fresh folder under the test's working directory, removed afterwards.
class Folder {
 public:
  // Removes what an earlier run left first, so names() lists only what this test writes; the path
  // lies under the current working directory.
  explicit Folder(const std::string& name) : path_(fs::current_path() / ("plot-test-" + name)) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // Sets the mode back to 0755 first, so remove_all can delete entries inside even if the test
  // changed permissions.
  ~Folder() {
    ::chmod(path_.c_str(), 0755);
    fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }
  // Sorted, because directory_iterator gives no set order; tests then compare with a fixed vector.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

// Points the show-folder environment variable at `dir` for this object's life; it is unset
// afterwards, not restored to an earlier value.
class ShowDir {
 public:
  explicit ShowDir(const fs::path& dir) { ::setenv("KORVENDAL_SHOW_DIR", dir.c_str(), 1); }
  ~ShowDir() { ::unsetenv("KORVENDAL_SHOW_DIR"); }
};

// Truncates the coordinates to whole pixels and packs the 8-bit channels as 0xRRGGBB without
// alpha, so pure red reads 0xff0000 and black reads 0.
std::uint32_t pixel(const fs::path& png, double x, double y) {
  const Rgba c = test_support::plot::Png(png).at(static_cast<int>(x), static_cast<int>(y));
  return (std::uint32_t{c.red8()} << 16) | (std::uint32_t{c.green8()} << 8) | c.blue8();
}

// The registry is shared by the whole process, so it is emptied first to make numbering start at
// 1.
TEST(Registry, FiguresAreNumberedAndTheCurrentOneFollowsClosing) {
  close_all();
  auto one = figure();
  auto two = figure({.width = 3, .height = 2});
  EXPECT_EQ(one->number(), 1);
  EXPECT_EQ(two->number(), 2);
  EXPECT_EQ(gcf(), two);
  // close() with no argument closes the current figure, and the current one falls back to figure
  // 1.
  close();
  EXPECT_TRUE(two->closed());
  EXPECT_EQ(gcf(), one);
  // With only figure 1 open, a new figure takes 1 + 1 = 2.
  EXPECT_EQ(figure()->number(), 2);  // one above the highest open number
  close(*one);
  EXPECT_EQ(open_figures().size(), 1u);
  close_all();
  EXPECT_TRUE(open_figures().empty());
  // gcf makes a new figure when none is open, numbered from 1 again.
  auto made = gcf();  // none open: a new one
  EXPECT_EQ(made->number(), 1);
  auto [fig, grid] = subplots(2, 3, {.width = 4, .height = 4});
  EXPECT_EQ(gcf(), fig);
  EXPECT_EQ(grid.rows(), 2);
  EXPECT_EQ(grid.cols(), 3);
  EXPECT_EQ(fig->axes().size(), 6u);
  auto [single, one_grid] = subplots();
  EXPECT_EQ(one_grid.rows(), 1);  // a grid even for one axes
  // The grid hands out the same axes object the figure owns, not a copy.
  EXPECT_EQ(&one_grid(0, 0), single->axes()[0].get());
  close_all();
}

// From these cases: non-ASCII characters vanish, each run of other characters that are not letters
// or digits becomes one underscore, underscores at the ends are dropped, and a title with nothing
// left gives just "figure-N.png".
TEST(Registry, ShowFileNamesAreSanitisedTitles) {
  const struct {
    const char* title;
    const char* name;
  } cases[] = {
      {"", "figure-3.png"},
      {"../x", "figure-3-x.png"},
      {"Frequency Arrangement (GHz)", "figure-3-Frequency_Arrangement_GHz.png"},
      {"RB_fidelity: id=12390", "figure-3-RB_fidelity_id_12390.png"},
      {"CZ_['Q0', 'Q1'] id=12", "figure-3-CZ_Q0_Q1_id_12.png"},
      {"/etc/passwd", "figure-3-etc_passwd.png"},
      {"量子比特", "figure-3.png"},
      {"a\\b\n..", "figure-3-a_b.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(show_file_name(3, c.title), c.name) << c.title;
  // Titles are cut to 60 characters: 100 a's keep 60.
  EXPECT_EQ(show_file_name(1, std::string(100, 'a')), "figure-1-" + std::string(60, 'a') + ".png");
}

// The show folder is a subfolder that does not exist yet, so show() must create it.
TEST(Registry, ShowWritesEachOpenFigureOnceIntoTheShowFolder) {
  close_all();
  Folder folder("show");
  ShowDir env(folder.path() / "nested");
  auto fig = figure({.width = 2, .height = 1.5});
  fig->suptitle("../x");
  fig->add_subplot(111).plot({0, 1}, {0, 1});
  auto untitled = figure({.width = 1, .height = 1});
  // Both streams are captured to check that show reports only on standard error.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const auto written = show();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], folder.path() / "nested" / "figure-1-x.png");
  EXPECT_EQ(written[1], folder.path() / "nested" / "figure-2.png");
  EXPECT_TRUE(fs::exists(written[0]));
  EXPECT_TRUE(fig->shown());
  EXPECT_TRUE(untitled->shown());
  EXPECT_FALSE(fig->closed());
  EXPECT_EQ(out, "");  // nothing on standard output
  EXPECT_NE(err.find("figure 1 shown: " + written[0].string()), std::string::npos) << err;
  // A second show() skips figures already shown; show(*fig) writes again under the same name.
  EXPECT_TRUE(show().empty());  // already shown
  EXPECT_EQ(show(*fig), written[0]);  // an explicit show writes again
  close_all();
}

// The folder's parent is a plain file, so creating it fails with "Not a directory", and the figure
// stays unshown.
TEST(Registry, ShowFolderThatCannotBeMade) {
  Folder folder("show-blocked");
  std::ofstream(folder.path() / "file") << "x";
  ShowDir env(folder.path() / "file" / "sub");
  auto fig = std::make_shared<Figure>(1, FigureOptions{1, 1, 50});
  expect_error<base::OSError>([&] { show(*fig); },
                              "show: cannot make the folder '" + (folder.path() / "file" / "sub").string() +
                                  "': Not a directory");
  EXPECT_FALSE(fig->shown());
}

// Every bad destination fails before anything is written, so at the end the folder holds only
// "plain".
TEST(Render, BadDestinationsFailWithoutLeavingAFile) {
  Folder folder("errors");
  Figure fig(4, {2, 2, 50});
  fig.add_subplot(111).plot({0, 1}, {1, 0});
  expect_error<base::ValueError>([&] { fig.savefig(folder.path() / "x.bmp"); },
                                 "savefig: unknown file extension '.bmp' of '" + (folder.path() / "x.bmp").string() +
                                     "' (use .png, .svg or .pdf)");
  expect_error<base::ValueError>([&] { fig.savefig(folder.path() / "noext"); },
                                 "savefig: unknown file extension '' of '" + (folder.path() / "noext").string() +
                                     "' (use .png, .svg or .pdf)");
  expect_error<base::FileNotFoundError>([&] { fig.savefig(folder.path() / "missing" / "x.png"); },
                                        "savefig: folder '" + (folder.path() / "missing").string() + "' does not exist");
  std::ofstream(folder.path() / "plain") << "x";
  expect_error<base::OSError>([&] { fig.savefig(folder.path() / "plain" / "x.png"); },
                              "savefig: '" + (folder.path() / "plain").string() + "' is not a folder");
  expect_error<base::ValueError>([&] { fig.savefig(folder.path() / "x.png", 0.0); },
                                 "savefig: dpi must be finite and positive, not 0.0");
  // 2 inches × 1e6 dpi makes 2,000,000 pixels a side, which the message reports along with the
  // limit of 100000000.
  expect_error<base::ValueError>([&] { fig.savefig(folder.path() / "x.png", 1e6); },
                                 "savefig: figure 4 would be 2000000.0 x 2000000.0 pixels, more than the limit of 100000000");
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"plain"}));

  // A folder this process may not write in (a read-only folder; /sys when running as root).
  fs::path locked = folder.path() / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  // If the folder is still writable despite mode 0555, as for root, /sys is used instead as a
  // folder the process cannot write in.
  if (::access(locked.c_str(), W_OK) == 0) locked = "/sys";
  expect_error<base::PermissionError>([&] { fig.savefig(locked / "x.png"); },
                                      "savefig: cannot write in folder '" + locked.string() + "': Permission denied");
  EXPECT_FALSE(fs::exists(locked / "x.png"));
}

// The bad dpi fails before the old file is touched; the good render then replaces it, and no other
// file is left in the folder.
TEST(Render, FailedRenderKeepsTheOldFileWhole) {
  Folder folder("keep");
  const fs::path path = folder.path() / "kept.png";
  std::ofstream(path) << "old content";
  Figure fig(1, {1, 1, 100});
  expect_error<base::ValueError>([&] { fig.savefig(path, -1.0); }, "savefig: dpi must be finite and positive, not -1.0");
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "old content");
  fig.savefig(path);  // a good render replaces it
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"kept.png"}));
}

// Two threads each save four figures through the shared registry, then check their own colour
// inside the span at (0.5, 0.25) and black on the line at (0.5, 0.5); 2 × 4 gives eight files.
TEST(Render, TwoThreadsDrawingTwoFiguresBothGetCorrectFiles) {
  Folder folder("threads");
  auto work = [&](int id, std::uint32_t rgb, const char* colour) {
    for (int round = 0; round < 4; ++round) {
      auto fig = figure({.width = 3, .height = 2, .dpi = 100});
      Axes& ax = fig->add_subplot(111);
      ax.set_xlim(0, 1);
      ax.set_ylim(0, 1);
      ax.axvspan(0, 1, {.color = colour});
      ax.plot({0, 1}, {0.5, 0.5}, {.color = "k", .width = 3});
      const std::string name = std::to_string(id) + "-" + std::to_string(round);
      ax.set_title(std::string("thread ").append(name));
      const fs::path path = folder.path() / std::string("t").append(name).append(".png");
      fig->savefig(path);
      // The layout's transform maps data coordinates to pixels of the saved image, so the checks
      // follow wherever the layout put the axes.
      const Transform t = fig->layout().axes[0].transform;
      const Point inside = t.to_pixel(0.5, 0.25), line = t.to_pixel(0.5, 0.5);
      EXPECT_EQ(pixel(path, inside.x, inside.y), rgb) << path;
      EXPECT_EQ(pixel(path, line.x, line.y), 0u) << path;
      // Each figure is closed after its checks, so the shared registry does not keep gaining open
      // figures.
      close(*fig);
    }
  };
  std::thread a(work, 1, 0xff0000, "red");
  std::thread b(work, 2, 0x0000ff, "blue");
  a.join();
  b.join();
  EXPECT_EQ(folder.names().size(), 8u);
}

}  // namespace
