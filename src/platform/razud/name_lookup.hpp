// The name lookup of a client's link to its server, within the request's wait.
//
// The system's lookup (getaddrinfo) waits on the name server for as long as
// the resolver's configuration lets it (30 s and more when it does not
// answer) and cannot be cancelled. Here a lookup runs on a thread of its
// own, and the request waits on it as on any other part of its server: at
// most its time (RAZUD_REQUEST_TIMEOUT), and ending within about 50 ms of a
// cancel of its call or of the program's stop (PeerWait). A lookup that the
// request gave up on runs on to its end, and its thread is then joined by
// the next lookup (or at the program's end, when the lookup has ended by
// then; the end of the program never waits on a name server). A request to
// the same host and port meanwhile waits on that lookup rather than begin
// another, so a name server that does not answer holds one thread per name
// asked of it.
// A numeric host (127.0.0.1, ::1) is read at once: no lookup.
//
// Errors (a request's wait that ends on a cancel raises CancelledError with
// the cancel's reason, as every other wait on the server does):
//   TimeoutError "cannot connect to the razud server at HOST:PORT: the name
//     lookup of 'HOST' had no answer within 2 s (RAZUD_REQUEST_TIMEOUT)"
//   ConnectionError "cannot resolve the razud server address HOST:PORT:
//     Name or service not known" (what the lookup said; also when no thread
//     could be started for it: "... cannot start a name lookup: <why>")
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/razud/client.hpp"

namespace platform::razud {

class PeerWait;

// One address that a link may connect to.
struct PeerAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The addresses of the server at `address` for a stream link, in the order
// the lookup gave them (never empty), within `wait`.
std::vector<PeerAddress> look_up(const Address& address, PeerWait& wait);

// What a lookup found: getaddrinfo's status (0: found) and the addresses.
struct NameLookupResult {
  int status = 0;
  int error = 0;  // errno, when the status is EAI_SYSTEM
  std::vector<PeerAddress> addresses;
};

namespace testing {

// A lookup of `host` and `port` (a number) as getaddrinfo would make it.
using NameLookup = std::function<NameLookupResult(const std::string& host, const std::string& port)>;

// While one lives, the lookups of names that begin (not of numeric hosts)
// run `lookup` rather than the system's. At its end it waits until every
// lookup of the process has ended, and joins their threads: what `lookup`
// waits on is released before.
class NameLookupOverride {
 public:
  explicit NameLookupOverride(NameLookup lookup);
  ~NameLookupOverride();
  NameLookupOverride(const NameLookupOverride&) = delete;
  NameLookupOverride& operator=(const NameLookupOverride&) = delete;

 private:
  NameLookup previous_;
};

// The lookups of the process whose threads have not been joined.
std::size_t name_lookup_threads();

}  // namespace testing

}  // namespace platform::razud
