// razud-standin: the stand-in measurement server.
//
//   razud-standin [--host 127.0.0.1] [--port 2088] [--chip FILE] [--state FILE [--without-log]]
//                 [--max-line-bytes N] [--max-connections N] [--max-unsent-bytes N]
//                 [--max-unserved-bytes N] [--max-array-elements N] [--idle-timeout SECONDS] [--seed N] [--test-interface]
//
// --chip seeds the configuration tree from a JSON chip description (used
// when there is no state yet); --state keeps the tree, snapshots, tasks and
// records in FILE, every change written to disk before it is applied and
// acknowledged; one server at a time keeps a FILE (a second one exits with
// status 1 and says which process holds it), and a FILE with a second name
// (a hard link) is refused the same way. A new FILE gets its name only once
// it is written whole. A clean stop leaves FILE alone; a FILE that a server
// left without one is refused when its write-ahead log is not beside it,
// unless --without-log says to serve what the file holds. The --max-*
// settings bound what clients can make the server hold: a request line,
// the links served at once, the answers that all links hold for their
// clients together, the requests that all links hold read and not yet
// served, the elements of an array on the wire; a link that waits
// --idle-timeout seconds on its client is closed. Every number is
// a whole number in decimal within its range, or refused naming its option.
// --seed fixes the noise of the simulated instruments for the run (0 to 2^63 - 1;
// without it a seed is drawn at start): every task draws its own noise from
// it and its task id, so the same calls to a server started alike (the same
// seed, chip and state) measure the same records. The seed in force is
// logged at start.
// Listens on every address that HOST gives (localhost: 127.0.0.1 and ::1
// where the hosts file names both), and logs them. Prints "razud-standin
// listening on HOST:PORT" once it serves; stops on SIGINT or SIGTERM, one
// that came while it started as soon as it serves.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include <CLI/CLI.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "base/env.hpp"
#include "base/errors.hpp"
#include "base/heap.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/tcp_server.hpp"
#include "platform/razud/wire.hpp"

namespace razud = platform::razud;

namespace {

base::Dict read_chip(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::FileNotFoundError("cannot open the chip file " + base::repr_text(path));
  std::ostringstream text;
  text << in.rdbuf();
  base::Value chip;
  try {
    chip = razud::wire::decode(text.str());
  } catch (const base::Error& e) {
    throw base::ValueError("the chip file " + base::repr_text(path) + " is not valid: " +
                           e.message());
  }
  if (!chip.is_dict()) {
    throw base::ValueError("the chip file " + base::repr_text(path) +
                           " must hold a mapping, not " + chip.type_name());
  }
  return chip.as_dict();
}

// The most links served at once (each has a thread of its own) and the
// longest wait on a client (a day).
constexpr std::int64_t kMostConnections = 10000;
constexpr std::int64_t kMostIdleTimeout = 86400;

// An option of a whole number: decimal digits (a leading zero is no base)
// within its range, or refused naming the option ("--seed must be a whole
// number from 0 to 9223372036854775807, not '0x10'").
template <class T>
void whole_number_option(CLI::App& cli, const std::string& name, T& target, std::int64_t least, std::int64_t most,
                         const std::string& help, bool show_default) {
  CLI::Option* option = cli.add_option_function<std::string>(
      name,
      [&target, name, least, most](const std::string& text) {
        const auto v = base::decimal_integer(text, least, most);
        if (!v) {
          throw CLI::ValidationError(name + " must be a whole number from " + std::to_string(least) + " to " +
                                     std::to_string(most) + ", not " + base::repr_text(text));
        }
        target = static_cast<T>(*v);
      },
      help);
  option->type_name("INT");
  if (show_default) option->default_str(std::to_string(target));
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by this thread alone, with sigwait, once
  // serving: blocked from the first moment, in every thread the start makes
  // too, so that one that comes while the server starts (its state opened)
  // stops it as soon as it serves, cleanly, rather than ending it where it is.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  base::keep_freed_memory();
  CLI::App cli{"razud-standin: the stand-in razud measurement server"};
  std::string host = "127.0.0.1";
  int port = 2088;
  std::string chip_path;
  std::string state_path;
  bool test_interface = false;
  bool without_log = false;
  std::size_t max_line = razud::TcpServer::kDefaultMaxLine;
  std::size_t max_connections = razud::TcpServer::kDefaultMaxConnections;
  std::size_t max_unsent = razud::TcpServer::kDefaultMaxUnsent;
  std::size_t max_unserved = razud::TcpServer::kDefaultMaxUnserved;
  std::size_t max_array_elements = razud::wire::max_array_elements();
  std::int64_t idle_timeout = razud::TcpServer::kDefaultIdleTimeout.count();
  std::int64_t seed = -1;
  cli.add_option("--host", host, "address to listen on")->capture_default_str();
  whole_number_option(cli, "--port", port, 0, 65535, "port to listen on (0: any free port)", true);
  cli.add_option("--chip", chip_path, "JSON chip description that seeds the configuration tree");
  CLI::Option* state_option =
      cli.add_option("--state", state_path, "file that keeps the server's state across restarts");
  cli.add_flag("--without-log", without_log,
               "serve a state whose server did not stop cleanly and whose write-ahead log is lost, as its file "
               "holds it (the writes that only the log had are lost)")
      ->needs(state_option);
  // At most a gibibyte, as a client's longest answer (RAZUD_MAX_ANSWER_BYTES):
  // a line is held whole while it is read.
  whole_number_option(cli, "--max-line-bytes", max_line, 1, static_cast<std::int64_t>(razud::kMostAnswerBytes),
                      "longest request line that is read", true);
  // Each link is served by a thread of its own.
  whole_number_option(cli, "--max-connections", max_connections, 1, kMostConnections, "client links served at once",
                      true);
  // An answer larger than it still goes out, alone.
  whole_number_option(cli, "--max-unsent-bytes", max_unsent, 1, std::numeric_limits<std::int64_t>::max(),
                      "most bytes of answers that all links together hold for their clients, with those being "
                      "made; past it, links whose clients are not taking theirs are closed, the longest untaken "
                      "first (their tasks go on, and their clients open a new link at their next request), and "
                      "where none is left a read whose answer would pass it is refused in words",
                      true);
  // A request larger than it is still read, once it is the first begun.
  whole_number_option(cli, "--max-unserved-bytes", max_unserved, 1, std::numeric_limits<std::int64_t>::max(),
                      "most bytes of requests that all links together hold read and not yet served: a request's "
                      "line counts twice as it is read (its text, and as much again for its parsed form), and what "
                      "building its parsed form takes beyond that counts as it is built, in steps of 64 KiB; past "
                      "it, a request that counts 2 MiB or more waits for room to be read and parsed further (the "
                      "one begun first goes on), and one still waiting 60 s after its wait began is refused, in a "
                      "MemoryError naming this option",
                      true);
  whole_number_option(cli, "--max-array-elements", max_array_elements, 1, std::numeric_limits<std::int64_t>::max(),
                      "most elements an array on the wire may describe", true);
  whole_number_option(cli, "--idle-timeout", idle_timeout, 1, kMostIdleTimeout,
                      "seconds a link may wait on its client (for a request, or to take an answer) before it is "
                      "closed",
                      true);
  whole_number_option(cli, "--seed", seed, 0, std::numeric_limits<std::int64_t>::max(),
                      "noise seed of the simulated instruments for this run (default: drawn at start)", false);
  cli.add_flag("--test-interface", test_interface,
               "offer the test methods (failure injection, call log)");
  CLI11_PARSE(cli, argc, argv);

  auto logger = spdlog::stderr_color_mt("razud-standin");
  spdlog::set_default_logger(logger);
  // A file that outgrows its limit is a failed write (EFBIG), not the end
  // of the server.
  ::signal(SIGXFSZ, SIG_IGN);
  razud::wire::set_max_array_elements(max_array_elements);
  try {
    base::Dict chip;
    if (!chip_path.empty()) chip = read_chip(chip_path);
    razud::ServerOptions options{test_interface};
    if (seed >= 0) options.seed = static_cast<std::uint64_t>(seed);
    auto core = std::make_shared<razud::ServerCore>(std::move(chip), options);
    if (!state_path.empty()) core->persist(state_path, {.without_log = without_log});

    razud::TcpServer server(core, razud::Address{host, port});
    server.max_line = max_line;
    server.max_connections = max_connections;
    server.max_unsent = max_unsent;
    server.max_unserved = max_unserved;
    server.idle_timeout = std::chrono::seconds(idle_timeout);
    server.start();
    base::print("razud-standin listening on " + host + ":" + std::to_string(server.port()));
    // The addresses, and the name that gave them when it is not the one.
    std::string addresses;
    for (const std::string& a : server.listening()) addresses += (addresses.empty() ? "" : " and ") + a;
    const std::string at = ":" + std::to_string(server.port());
    if (addresses != host + at && addresses != "[" + host + "]" + at) addresses += " (" + host + ")";
    logger->info("serving on {}{}, noise seed {}", addresses, state_path.empty() ? "" : " with state " + state_path,
                 core->seed());
    logger->info("at most {} links at once, each closed once it has waited {} s on its client; request lines of at "
                 "most {} bytes; answers held for clients of at most {} bytes together; requests held read and not "
                 "yet served of at most {} bytes together; arrays on the wire of at most {} elements",
                 max_connections, idle_timeout, max_line, max_unsent, max_unserved,
                 razud::wire::max_array_elements());
    int sig = 0;
    sigwait(&stop_signals, &sig);
    logger->info("stopping on signal {}", sig);
    server.stop();
  } catch (const base::Error& e) {
    logger->error("{}", e.formatted());
    return 1;
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
    return 1;
  }
  return 0;
}
