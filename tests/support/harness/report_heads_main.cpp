// sanitizer-report-heads: prints the head of each sanitizer report file
// named (report_heads.hpp), after a line naming its program, process and
// file; the end-to-end harness and run-sanitized show reports so.
//
//   sanitizer-report-heads SOURCE_DIR BUILD_DIR [--skip=BYTES] FILE...
//
// SOURCE_DIR is the project's source tree, whose frames a head keeps, and
// BUILD_DIR the build folder whose programs wrote the reports.
// --skip=BYTES before a file leaves out its first BYTES (shown before: a
// file that ThreadSanitizer added to). A file that cannot be read is named
// on standard error and makes the status 1; the others are printed all the
// same.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/harness/report_heads.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: sanitizer-report-heads SOURCE_DIR BUILD_DIR [--skip=BYTES] FILE...\n");
    return 2;
  }
  const test_support::SourceTree tree{argv[1], argv[2]};
  int status = 0;
  std::size_t skip = 0;
  for (int i = 3; i < argc; ++i) {
    if (const std::string_view arg = argv[i]; arg.starts_with("--skip=")) {
      const std::string bytes(arg.substr(std::string_view("--skip=").size()));
      std::size_t used = 0;
      try {
        skip = std::stoull(bytes, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (bytes.empty() || used != bytes.size() || bytes[0] == '-') {
        std::fprintf(stderr, "sanitizer-report-heads: --skip takes a count of bytes, not '%s'\n", bytes.c_str());
        return 2;
      }
      continue;
    }
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "sanitizer-report-heads: cannot read %s: %s\n", argv[i], std::strerror(errno));
      status = 1;
      continue;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::cout << test_support::report_file_head(argv[i], std::string_view(all).substr(std::min(skip, all.size())),
                                                tree);
    skip = 0;
  }
  return status;
}
