// Maintenance run: restarts the remote service on every device host and
// prints its status. Hosts come from the command line, else from the option
// `lumaq_hosts` (comma-separated); with neither, nothing is done and the run
// fails.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/pystr.hpp"
#include "korvendal/task/utils/hardware/lumaQ_remote.hpp"

namespace {

constexpr const char* kProgram = "korvendal.task.utils.hardware.lumaQ_remote";

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: %s [HOST...]\n"
               "Restarts zuzudevoruv.service on each Linux device host in turn (sudo systemctl restart) and\n"
               "prints its status; an error at one host ends the run. Without HOST, the hosts are the\n"
               "option lumaq_hosts (comma-separated: VEDEZ_LUMAQ_HOSTS, or the [common] section of vedez.ini).\n"
               "The account is ubuntu at port 22, its password the option lumaq_password; host keys are\n"
               "checked against the option known_hosts.\n",
               kProgram);
}

}  // namespace

// "--help" or "-h" exits 0 as soon as it is seen, even after hosts. Any other argument starting
// with '-', including a bare "-", exits 2.
int main(int argc, char** argv) {
  using namespace korvendal::hardware;
  std::vector<std::string> iplist;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg.starts_with('-')) {
      std::fprintf(stderr, "%s: unknown option '%s' (--help tells the usage)\n", kProgram, argv[i]);
      return 2;
    }
    iplist.emplace_back(arg);
  }
  try {
    // Splits on commas and strips each piece, dropping empty ones. For example, " a, ,b " gives
    // "a" and "b". When no comma is left, comma - start exceeds the rest and substr takes it to
    // the end.
    if (iplist.empty()) {
      std::string text = lumaq_hosts();
      std::size_t start = 0;
      while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string host(base::pystr::strip(std::string_view(text).substr(start, comma - start)));
        if (!host.empty()) iplist.push_back(host);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    // Exit code 2 covers usage problems, including having no host; exit code 1 covers failures
    // during the run.
    if (iplist.empty()) {
      std::fprintf(stderr,
                   "%s: no device host: name the hosts on the command line or in the option lumaq_hosts "
                   "(--help tells the usage)\n",
                   kProgram);
      return 2;
    }
    restart_remote_service(iplist);
    return 0;
  } catch (const base::Error& e) {
    std::fprintf(stderr, "%s\n", e.formatted().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  return 1;
}
