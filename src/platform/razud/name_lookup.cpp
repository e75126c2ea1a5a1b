#include "platform/razud/name_lookup.hpp"

#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/razud/socket_io.hpp"

namespace platform::razud {

namespace {

NameLookupResult from_addrinfo(int status, addrinfo* found) {
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> held(found, ::freeaddrinfo);
  NameLookupResult out{status, status == EAI_SYSTEM ? errno : 0, {}};
  if (status != 0) return out;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    PeerAddress a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.addresses.push_back(a);
  }
  return out;
}

NameLookupResult system_lookup(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  return from_addrinfo(status, status == 0 ? found : nullptr);
}

// One lookup in progress, shared by its thread and the requests that wait
// on it.
struct Job {
  std::string host;
  std::string port;
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;
  NameLookupResult result;
};

// The lookups of the process and their threads. It lives as long as the
// process: a lookup that a name server holds is not waited for at the end.
class Lookups {
 public:
  // The lookup of host:port in progress, or one begun now.
  std::shared_ptr<Job> begin(const std::string& host, const std::string& port) {
    const std::lock_guard lock(mu_);
    reap_locked();
    for (const Running& r : running_) {
      if (r.job->host == host && r.job->port == port) return r.job;
    }
    auto job = std::make_shared<Job>();
    job->host = host;
    job->port = port;
    testing::NameLookup lookup = override_;
    // (std::system_error when no thread can be had: the caller says so.)
    std::jthread thread([job, lookup = std::move(lookup)] {
      NameLookupResult result;
      try {
        result = lookup ? lookup(job->host, job->port) : system_lookup(job->host, job->port, 0);
      } catch (...) {
        result = NameLookupResult{EAI_FAIL, 0, {}};
      }
      {
        const std::lock_guard l(job->mu);
        job->result = std::move(result);
        job->done = true;
      }
      job->ended.notify_all();
    });
    running_.push_back(Running{job, std::move(thread)});
    return job;
  }

  // Joins the threads of the lookups that have ended.
  void reap() {
    const std::lock_guard lock(mu_);
    reap_locked();
  }

  // Until every lookup has ended; then joins their threads.
  void end_all() {
    std::vector<Running> all;
    {
      const std::lock_guard lock(mu_);
      all = std::move(running_);
      running_.clear();
    }
    all.clear();  // each jthread joins as it goes
  }

  testing::NameLookup set_override(testing::NameLookup lookup) {
    const std::lock_guard lock(mu_);
    return std::exchange(override_, std::move(lookup));
  }

  std::size_t threads() {
    const std::lock_guard lock(mu_);
    return running_.size();
  }

 private:
  struct Running {
    std::shared_ptr<Job> job;
    std::jthread thread;
  };

  void reap_locked() {
    std::erase_if(running_, [](const Running& r) {
      const std::lock_guard l(r.job->mu);
      return r.job->done;  // its thread has nothing left to do but end: the join is at once
    });
  }

  std::mutex mu_;
  std::vector<Running> running_;
  testing::NameLookup override_;
};

Lookups& lookups() {
  // Never destroyed: a thread that a name server holds at the program's end
  // is not joined (that would wait on the name server); the process ends it.
  static Lookups* const all = new Lookups;
  // Those that have ended by then are joined.
  static const struct ReapAtEnd {
    ~ReapAtEnd() { all->reap(); }
  } reap_at_end;
  return *all;
}

[[noreturn]] void cannot_resolve(const Address& address, const std::string& why) {
  throw base::ConnectionError("cannot resolve the razud server address " + where(address) + ": " + why);
}

}  // namespace

std::vector<PeerAddress> look_up(const Address& address, PeerWait& wait) {
  const std::string port = std::to_string(address.port);
  // A numeric host asks no name server.
  NameLookupResult found = system_lookup(address.host, port, AI_NUMERICHOST);
  if (found.status == EAI_NONAME) {
    std::shared_ptr<Job> job;
    try {
      job = lookups().begin(address.host, port);
    } catch (const std::system_error& e) {
      cannot_resolve(address, std::string("cannot start a name lookup: ") + e.what());
    }
    const PeerWait::Outcome o = wait.until([&](std::chrono::steady_clock::duration slice) {
      std::unique_lock l(job->mu);
      return job->ended.wait_for(l, slice, [&] { return job->done; });
    });
    if (o == PeerWait::Outcome::cancelled) throw base::CancelledError(wait.reason());
    if (o == PeerWait::Outcome::timed_out) {
      throw base::TimeoutError("cannot connect to the razud server at " + where(address) + ": the name lookup of " +
                               base::repr_text(address.host) + " had no answer within " + wait.limit());
    }
    {
      const std::lock_guard l(job->mu);
      found = job->result;
    }
    lookups().reap();
  }
  if (found.status == EAI_SYSTEM) cannot_resolve(address, std::strerror(found.error));
  if (found.status != 0) cannot_resolve(address, ::gai_strerror(found.status));
  if (found.addresses.empty()) cannot_resolve(address, "no address");
  return std::move(found.addresses);
}

namespace testing {

NameLookupOverride::NameLookupOverride(NameLookup lookup) : previous_(lookups().set_override(std::move(lookup))) {}

NameLookupOverride::~NameLookupOverride() {
  lookups().set_override(std::move(previous_));
  lookups().end_all();
}

std::size_t name_lookup_threads() { return lookups().threads(); }

}  // namespace testing

}  // namespace platform::razud
