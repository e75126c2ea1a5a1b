// The server-backed configuration adapter (`RazudConfig` of every
// architecture): the compiler's configuration read from, and written to, the
// razud measurement server's configuration tree through a connection.
//
// Construction stores host ("127.0.0.1") and port (2088), then either keeps
// the given `server` connection as it is or calls `connect()`, never both.
// `connect()` calls the client entry (family/connection.hpp) with
// "RazudServer", host and port on every call; with host none it keeps no
// connection (the entry must still be installed). Every operation that needs
// the server sends its request through the connection, one request per read:
// nothing is buffered, so each read sees what the server holds now.
//
// Reading: `query(q)` answers what the server answers (KeyError for a key the
// tree lacks); `get` turns only a KeyError into its default; `keys(pattern)`
// takes the pattern apart as the local stores do (an empty last part raises
// IndexError before anything is sent) and asks the server
// for the namespace's names (base/dotted.hpp). Element lookups are `query`
// of the bare name.
//
// Writing: `update` (one request), `update_all` (every item checked to be a
// (key, value) pair, then one `batchup` of the batch as given), `checkpoint`
// and `export_` (the server's answers), `load` (below), `init_namespace`
// (seven `create`s of the namespaces of family/entry_templates.hpp). With
// `cache` set, `update` and `update_all` send nothing and warn (UserWarning)
// that the write is dropped.
//
// `load(data)`: `data` must be a mapping with text keys (TypeError naming
// what is wrong; nothing sent). It takes a snapshot of the tree, clears it
// and creates one member per entry of `data`, in order. If a `create` fails,
// the snapshot is put back (clear, then one `create` per member) and a
// RuntimeError names the key that failed, the members created before it and
// whether the restore succeeded, with the failure nested as its cause.
//
// Deprecated members warn (DeprecationWarning, attributed to the calling
// line) on every use: `conn()` "RazudConfig.conn is deprecated, use
// kernel.executor.call_api instead." and `getReadoutLine` "`getReadoutLine` is
// no longer used and is being deprecated, use `getReadout` instead." (before
// it calls `getReadout`).
//
// Without a connection every operation that sends something raises
// ConnectionError saying so (never turned into a default by `get`). Errors of
// the connection and the server reach the caller unchanged.
//
// `FullServerConfig` (full flavour) adds the operations that create entries:
// `newGate(name, qubits)` creates "gate.<name>.<q0>_<q1>..." = {"type":
// "default", "params": {}}; `newQubit`, `newCoupler` and `newReadout` create
// the top-level entry from its template. Each replaces an existing member
// whole.
#pragma once

#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/value.hpp"
#include "korvendal/task/utils/arch/family/mixin.hpp"
#include "platform/razud/client.hpp"

namespace korvendal::arch::family {

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 2088;

class ServerConfig : public CompileConfigMixin {
 public:
  ServerConfig(ConfigModule& module, std::optional<std::string> host = std::string(kDefaultHost),
               int port = kDefaultPort, std::optional<platform::razud::Connection> server = std::nullopt);

  const std::optional<std::string>& host() const { return host_; }
  int port() const { return port_; }
  // Take effect at the next `connect()`.
  void set_host(std::optional<std::string> host) { host_ = std::move(host); }
  void set_port(int port) { port_ = port; }

  void connect();
  void set_server(platform::razud::Connection server);
  // Deprecated: the connection (none without one).
  std::optional<platform::razud::Connection> conn(
      std::source_location where = std::source_location::current()) const;

  void init_namespace();
  base::Value getReadoutLine(std::string_view r, std::source_location where = std::source_location::current());
  // A new empty mapping, whatever the name.
  base::Value getChannel(std::string_view name) const;
  void clear_buffer() {}
  void commit() {}
  void rollback() {}
  void _cache_result(std::string_view q, const base::Value& ret, bool record_history = false);

  base::Value query(std::string_view q) override;
  base::Value get(std::string_view key, const std::optional<base::Value>& default_ = std::nullopt);
  base::Value keys(std::string_view pattern = "*") override;

  void update(std::string_view q, const base::Value& v, bool cache = false,
              std::source_location where = std::source_location::current());
  void update_all(const base::Value& data, bool cache = false,
                  std::source_location where = std::source_location::current());
  base::Value checkpoint();
  base::Value export_();
  void load(const base::Value& data);

 protected:
  // The connection, or ConnectionError naming `operation` when there is none.
  const platform::razud::Connection& connection(std::string_view operation) const;
  const base::Value& read(std::string_view key, base::Value& scratch) override;

 private:
  std::optional<std::string> host_;
  int port_;
  std::optional<platform::razud::Connection> conn_;
};

class FullServerConfig : public ServerConfig {
 public:
  using ServerConfig::ServerConfig;

  void newGate(std::string_view name, std::span<const std::string> qubits = {});
  void newQubit(std::string_view q);
  void newCoupler(std::string_view c);
  void newReadout(std::string_view r);
};

}  // namespace korvendal::arch::family
