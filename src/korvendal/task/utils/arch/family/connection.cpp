/*
 * Keeps one process-wide client entry in a function-local static slot that starts out forwarding
 * to platform::razud::connect; a mutex guards every read and every swap of it.
 */
#include "korvendal/task/utils/arch/family/connection.hpp"

#include <mutex>

namespace korvendal::arch::family {

namespace {

struct Slot {
  std::mutex mu;
  ClientEntry entry = [](std::string_view server_name, const std::string& host, int port) {
    return platform::razud::connect(server_name, host, port);
  };
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

ClientEntry set_client_entry(ClientEntry entry) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  // The swap leaves the replaced entry in the parameter, which is then handed back.
  std::swap(s.entry, entry);
  return entry;
}

ClientEntry client_entry() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  return s.entry;
}

}  // namespace korvendal::arch::family
