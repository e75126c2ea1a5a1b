// razud-standin: the stand-in measurement server.
//
//   razud-standin [--host 127.0.0.1] [--port 2088] [--chip FILE] [--state FILE [--without-log]]
//                 [--max-line-bytes N] [--max-connections N]
//                 [--max-array-elements N] [--seed N] [--test-interface]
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
// settings bound what one client can make the server hold: a request line,
// the links served at once, the elements of an array on the wire. --seed
// fixes the noise of the simulated instruments for the run (0 to 2^63 - 1;
// without it a seed is drawn at start): every task draws its own noise from
// it and its task id, so the same calls to a server started alike (the same
// seed, chip and state) measure the same records. The seed in force is
// logged at start.
// Prints "razud-standin listening on HOST:PORT" once it serves; stops on
// SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include <CLI/CLI.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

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

}  // namespace

int main(int argc, char** argv) {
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
  std::size_t max_array_elements = razud::wire::max_array_elements();
  std::int64_t seed = -1;
  cli.add_option("--host", host, "address to listen on")->capture_default_str();
  cli.add_option("--port", port, "port to listen on (0: any free port)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  cli.add_option("--chip", chip_path, "JSON chip description that seeds the configuration tree");
  CLI::Option* state_option =
      cli.add_option("--state", state_path, "file that keeps the server's state across restarts");
  cli.add_flag("--without-log", without_log,
               "serve a state whose server did not stop cleanly and whose write-ahead log is lost, as its file "
               "holds it (the writes that only the log had are lost)")
      ->needs(state_option);
  // At most a gibibyte, as a client's longest answer (RAZUD_MAX_ANSWER_BYTES):
  // a line is held whole while it is read.
  cli.add_option("--max-line-bytes", max_line, "longest request line that is read")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, razud::kMostAnswerBytes));
  cli.add_option("--max-connections", max_connections, "client links served at once")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--max-array-elements", max_array_elements,
                 "most elements an array on the wire may describe")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--seed", seed,
                 "noise seed of the simulated instruments for this run (default: drawn at start)")
      ->check(CLI::Range(std::int64_t{0}, std::numeric_limits<std::int64_t>::max()));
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

    // Signals are taken by this thread alone, with sigwait, once serving.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    razud::TcpServer server(core, razud::Address{host, port});
    server.max_line = max_line;
    server.max_connections = max_connections;
    server.start();
    base::print("razud-standin listening on " + host + ":" + std::to_string(server.port()));
    logger->info("serving on {}:{}{}, noise seed {}", host, server.port(),
                 state_path.empty() ? "" : " with state " + state_path, core->seed());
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
