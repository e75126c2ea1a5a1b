// Maintenance run: restarts the remote service on every device host and
// prints its status. Hosts come from the command line, else from the option
// `lumaq_hosts` (comma-separated).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/pystr.hpp"
#include "korvendal/task/utils/hardware/lumaQ_remote.hpp"

int main(int argc, char** argv) {
  using namespace korvendal::hardware;
  try {
    std::vector<std::string> iplist(argv + 1, argv + argc);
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
    restart_remote_service(iplist);
    return 0;
  } catch (const base::Error& e) {
    std::fprintf(stderr, "%s\n", e.formatted().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  return 1;
}
