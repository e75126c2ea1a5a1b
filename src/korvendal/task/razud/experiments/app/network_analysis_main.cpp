// Runs one network-analyser sweep with all its defaults on the measurement
// server named by RAZUD_HOST / RAZUD_PORT and prints its record id, as an
// experiment tool answers it.
#include <cstdio>
#include <exception>

#include "base/errors.hpp"
#include "korvendal/task/razud/experiments/network_analysis.hpp"

int main() {
  try {
    const long long rid = korvendal::experiments::network_analysis();
    std::printf("%lld\n", rid);
    return 0;
  } catch (const base::Error& e) {
    std::fprintf(stderr, "%s\n", e.formatted().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  return 1;
}
