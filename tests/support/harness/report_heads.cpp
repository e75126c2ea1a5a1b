/*
 * Turns a sanitizer report's text into a short head. The text is split into lines; error lines are
 * kept, and so is each line that heads a run of stack frames, together with up to three of its
 * frames that lie in the source tree's src/ or tests/ folders, or its first two frames when none
 * does. The head is cut at max_lines. The other functions serve the harness around it: whether new
 * text holds more than ThreadSanitizer's closing count line, a report file's program and pid taken
 * from its name, a folder's non-empty report files, and the report folder named by the sanitizer
 * options.
 */
#include "support/harness/report_heads.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>

namespace test_support {

namespace {

namespace fs = std::filesystem;

// Frames a stack shows of the project's own code, or of any code when none
// of its frames is the project's.
constexpr std::size_t kOwnFrames = 3;
constexpr std::size_t kOtherFrames = 2;

// Splits on '\n' without keeping the breaks. A final newline adds no empty last line, because the
// loop stops once the rest is empty, while an inner blank line gives an empty view: "a\n\nb\n"
// gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// "    #3 0x55d0c2 in f() /src/a.cpp:12" (address, leak and undefined
// behaviour) or "    #3 f() /src/a.cpp:12 (program+0x1234)" (thread).
bool is_frame(std::string_view line) {
  // The first non-space character must be '#' and the next one a digit: "  #0 ..." is a frame,
  // while "  # x" and a lone "#" are not.
  const std::size_t at = line.find_first_not_of(' ');
  return at != std::string_view::npos && at + 1 < line.size() && line[at] == '#' &&
         std::isdigit(static_cast<unsigned char>(line[at + 1]));
}

// The marks are matched anywhere in the line, so a line with a prefix before "ERROR: " still
// counts.
bool is_error(std::string_view line) {
  for (const std::string_view mark :
       {"ERROR: ", "WARNING: ThreadSanitizer", ": runtime error: ", "SUMMARY: ", " is located "}) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string report_head(std::string_view text, const SourceTree& tree, std::size_t max_lines) {
  const std::vector<std::string_view> lines = lines_of(text);
  // A frame's file follows a space: " /root/src/a.cpp:12" or, relative to
  // the build folder, " ../src/a.cpp:12" (and not the runtime's
  // "../../../../src/libsanitizer/...").
  std::vector<std::string> marks;
  std::error_code ec;
  // An example: with source /w/kv and build /w/kv/build, this gives "..", so the marks " ../src/"
  // and " ../tests/" are added. On an error or an empty result, only the absolute marks are used.
  const fs::path relative = fs::relative(tree.source_dir, tree.build_dir, ec);
  for (const std::string folder : {"src/", "tests/"}) {
    // (Appended: GCC 12 warns of an overlap in " " + a path that cannot be.)
    std::string absolute = " ";
    // The leading space anchors the mark at a path's start. In a runtime path such as
    // "../../../../src/libsanitizer", "../src/" follows a '/', not a space, so it does not match.
    absolute += (tree.source_dir / folder).string();
    marks.push_back(std::move(absolute));
    if (!ec && !relative.empty()) {
      std::string from_build = " ";
      from_build += (relative / folder).string();
      marks.push_back(std::move(from_build));
    }
  }
  const auto own = [&](std::string_view frame) {
    for (const std::string& mark : marks) {
      if (frame.find(mark) != std::string_view::npos) return true;
    }
    return false;
  };
  std::vector<std::string_view> head;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // A frame with no heading line (for example at the very top of the text) is dropped here.
    if (is_frame(line)) continue;  // taken with the line that heads its stack
    std::size_t end = i + 1;
    while (end < lines.size() && is_frame(lines[end])) ++end;
    // A line heads a stack only when the line right after it is a frame.
    const bool heads_a_stack = end > i + 1;
    if (!heads_a_stack && !is_error(line)) continue;
    head.push_back(line);
    std::vector<std::string_view> frames;
    // The own frames are taken in stack order, up to kOwnFrames, and they need not be adjacent.
    for (std::size_t f = i + 1; f < end && frames.size() < kOwnFrames; ++f) {
      if (own(lines[f])) frames.push_back(lines[f]);
    }
    if (frames.empty()) {
      for (std::size_t f = i + 1; f < end && frames.size() < kOtherFrames; ++f) frames.push_back(lines[f]);
    }
    head.insert(head.end(), frames.begin(), frames.end());
    // i is set to the stack's last frame, so ++i resumes at the first line after the stack.
    i = end - 1;
  }
  std::string out;
  const std::size_t shown = std::min(head.size(), max_lines);
  for (std::size_t i = 0; i < shown; ++i) out.append(head[i]).append("\n");
  // For example, 45 head lines with max_lines 40 give 40 lines and then "[5 more lines ...]".
  if (head.size() > shown) {
    out += "    [" + std::to_string(head.size() - shown) + " more lines of the head, the whole report in the file]\n";
  }
  if (out.empty() && !text.empty()) {
    // A report of a form not known here: its first lines as they stand.
    for (std::size_t i = 0; i < lines.size() && i < 10; ++i) out.append(lines[i]).append("\n");
  }
  return out;
}

bool holds_a_report(std::string_view text) {
  // regex_match has to cover the whole line, so a line that only contains this text counts as a
  // report.
  static const std::regex count("ThreadSanitizer: reported [0-9]+ warnings");
  for (const std::string_view line : lines_of(text)) {
    // Text made only of empty lines, or of empty lines and count lines, is false.
    if (!line.empty() && !std::regex_match(line.begin(), line.end(), count)) return true;
  }
  return false;
}

std::string report_file_head(const fs::path& file, std::string_view text, const SourceTree& tree) {
  // report.<program>.<pid>: the program's name may hold dots.
  const std::string name = file.filename().string();
  // A name that is not of the report form keeps the whole file name as the program and "?" as the
  // pid.
  std::string program = name, pid = "?";
  // The greedy (.+) runs up to the last dot before the digits: "report.a.b.4242" gives program
  // "a.b" and pid "4242".
  static const std::regex form(R"(report\.(.+)\.([0-9]+))");
  std::smatch m;
  if (std::regex_match(name, m, form)) {
    program = m[1];
    pid = m[2];
  }
  return "==== sanitizer report of " + program + " (process " + pid + "), " + file.string() + ":\n" +
         report_head(text, tree);
}

std::vector<fs::path> report_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // An error on opening or on stepping ends the walk quietly, so a missing folder gives an empty
  // list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code size_ec;
    // On error, file_size returns the largest uintmax_t, which passes "> 0"; the later size_ec
    // check is what keeps such a file out.
    if (name.starts_with("report.") && it->is_regular_file(size_ec) && fs::file_size(it->path(), size_ec) > 0 &&
        !size_ec) {
      files.push_back(it->path());
    }
  }
  // Sorted by path, so reports appear in the same order from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

fs::path report_folder_of_environment() {
  // The first variable in this order that names a usable log_path wins.
  for (const char* var : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* options = std::getenv(var);
    if (!options) continue;
    const std::string text = options;
    const std::size_t at = text.rfind("log_path=");
    // Only the last log_path is looked at. It must open the text or follow a ':'; otherwise this
    // variable is skipped.
    if (at == std::string::npos || (at > 0 && text[at - 1] != ':')) continue;
    const std::size_t from = at + std::string_view("log_path=").size();
    // When no ':' follows, find gives npos and substr takes the rest. For example,
    // "log_path=/tmp/r/report:halt=1" gives "/tmp/r/report", whose parent is "/tmp/r".
    const fs::path path = text.substr(from, text.find(':', from) - from);
    return path.parent_path();
  }
  return {};
}

}  // namespace test_support
