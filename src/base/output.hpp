// The program-wide output stream through which the system prints.
//
// Everything the system prints goes through `print`/`write` (or a stream taken
// with `current_out`), never straight to file descriptor 1. `suppress_stdout`
// swaps the stream for the null device; a stdio MCP transport points it at
// standard error so that nothing printed can corrupt the protocol.
#pragma once

#include <memory>
#include <ostream>
#include <string_view>

namespace base {

// The current program-wide standard-output stream (standard output at start).
std::shared_ptr<std::ostream> current_out();
// Makes `stream` the program-wide standard output; returns the previous one.
std::shared_ptr<std::ostream> swap_out(std::shared_ptr<std::ostream> stream);
// A stream over the process's standard output / standard error (not owned).
std::shared_ptr<std::ostream> stdout_stream();
std::shared_ptr<std::ostream> stderr_stream();

// Writes text to the current stream and flushes.
void write(std::string_view text);
// Writes text and a line break, as Python's print does.
void print(std::string_view text);

// Scope that silences standard output: entering keeps the current stream and
// installs a stream writing to the null device (for /dev/null, a stream that
// drops what is written without opening the file); leaving (also by an
// exception) closes the stream that is standard output at that moment and
// puts the kept one back. Scopes nest. If the null device cannot be opened the
// constructor throws OSError and nothing is changed.
class SuppressStdout {
 public:
  SuppressStdout();
  ~SuppressStdout();
  SuppressStdout(const SuppressStdout&) = delete;
  SuppressStdout& operator=(const SuppressStdout&) = delete;

  // Path opened as the null device (a test may point it elsewhere).
  static void set_null_device(std::string path);

 private:
  std::shared_ptr<std::ostream> saved_;
};

// Closes a stream if it is a file stream; other streams are flushed.
void close_stream(std::ostream& s);

}  // namespace base
