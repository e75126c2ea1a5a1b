// The head of a sanitizer report: what a failing test's message carries of
// it, so that a failure shows its cause and not only a symptom (a server
// that ended with status 1, a port where nothing listens). The test
// programs' harness (sanitizer_reports.cpp), the build's launcher
// run-sanitized and the end-to-end harness (tests/e2e/lib/sanitizers.mjs,
// through the program sanitizer-report-heads) all show the same heads.
//
// Of a report it keeps
//  - each error line ("ERROR: AddressSanitizer: ...", "ERROR:
//    LeakSanitizer: ...", "WARNING: ThreadSanitizer: ...", "...: runtime
//    error: ...") and each "SUMMARY:" line;
//  - each line that heads a stack ("READ of size 8 ...", "Direct leak of
//    ...", "Previous write ...", "freed by thread T0 here:"), with the top
//    frames of that stack that lie in the project's source tree (src/ and
//    tests/, named from the root or, as the build compiles them, relative to
//    the build folder), or, when none does, its first frames;
// up to a number of lines, after which it says how much it left out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Where a report's frames of our code lie: the project's source tree and
// the build folder, whose compiler named the sources relative to it.
struct SourceTree {
  std::filesystem::path source_dir;
  std::filesystem::path build_dir;
};

// The head of a report's text.
std::string report_head(std::string_view text, const SourceTree& tree, std::size_t max_lines = 40);

// Whether a report file's text (or the part of it that came after what was
// shown before) holds a report: not so a text of nothing but the line that
// ThreadSanitizer adds at a program's exit, "ThreadSanitizer: reported 2
// warnings", which counts reports written before it (each failed its test
// then). The end-to-end harness (tests/e2e/lib/sanitizers.mjs) decides alike.
bool holds_a_report(std::string_view text);

// A report file's head after a line that names the program and process it
// came from (its name is report.<program>.<pid>) and where it lies:
//   ==== sanitizer report of razud-standin (process 4242), FILE:
// `text` is the part of the file to show (all of it, or what came after
// what was shown before).
std::string report_file_head(const std::filesystem::path& file, std::string_view text, const SourceTree& tree);

// The report files of a folder (report.<program>.<pid>, not empty), sorted.
std::vector<std::filesystem::path> report_files(const std::filesystem::path& folder);

// The folder that the sanitizers' options of this process's environment
// send reports to (the last log_path of ASAN_OPTIONS, TSAN_OPTIONS,
// UBSAN_OPTIONS or LSAN_OPTIONS, without its file name), or an empty path.
std::filesystem::path report_folder_of_environment();

}  // namespace test_support
