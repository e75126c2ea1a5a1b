/*
 * The server-backed configuration adapter, sending each read and write to a razud connection held
 * in `conn_`. The connection is either given to the constructor or made by `connect` from the
 * installed client entry; with no host the adapter has none, and every operation that needs one
 * raises ConnectionError through `connection`. `load` swaps the whole tree and rebuilds it from a
 * snapshot when a creation fails. `FullServerConfig` adds the operations that create gate, qubit,
 * coupler and readout entries from their templates.
 */
#include "korvendal/task/utils/arch/family/server_config.hpp"

#include <exception>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/warnings.hpp"
#include "korvendal/task/utils/arch/family/connection.hpp"
#include "korvendal/task/utils/arch/family/entry_templates.hpp"

namespace korvendal::arch::family {

using base::Value;
namespace razud = platform::razud;

namespace {

// The text of an error for the messages of `load`: a `base::Error` gives its formatted text, any
// other exception its `what()`.
std::string error_text(const std::exception& e) {
  if (const auto* b = dynamic_cast<const base::Error*>(&e)) return b->formatted();
  return e.what();
}

}  // namespace

ServerConfig::ServerConfig(ConfigModule& module, std::optional<std::string> host, int port,
                           std::optional<razud::Connection> server)
    : CompileConfigMixin(module), host_(std::move(host)), port_(port) {
  // A given connection is kept as it is and no client entry is needed; otherwise `connect`
  // decides.
  if (server) {
    set_server(std::move(*server));
  } else {
    connect();
  }
}

void ServerConfig::connect() {
  const ClientEntry entry = client_entry();
  // Checked before the host, so a missing client entry raises ImportError even when no connection
  // would be made.
  if (!entry) {
    throw base::ImportError("RazudConfig.connect: no razud client entry is installed, so no connection can be made");
  }
  // No host: the adapter keeps no connection, and a later `connection(...)` raises ConnectionError
  // rather than this constructor.
  if (!host_) {
    conn_.reset();
    return;
  }
  conn_ = entry("RazudServer", *host_, port_);
}

void ServerConfig::set_server(razud::Connection server) { conn_ = std::move(server); }

std::optional<razud::Connection> ServerConfig::conn(std::source_location where) const {
  base::warn(base::WarningCategory::DeprecationWarning,
             "RazudConfig.conn is deprecated, use kernel.executor.call_api instead.", where);
  return conn_;
}

// `operation` only names the caller in the error, as in "RazudConfig.update: ...".
const razud::Connection& ServerConfig::connection(std::string_view operation) const {
  if (!conn_) {
    throw base::ConnectionError("RazudConfig." + std::string(operation) +
                                ": the adapter has no connection to the razud server (host None and no server given)");
  }
  return *conn_;
}

void ServerConfig::init_namespace() {
  for (auto& [name, value] : namespaces()) connection("init_namespace").create(name, value);
}

Value ServerConfig::getReadoutLine(std::string_view r, std::source_location where) {
  base::warn(base::WarningCategory::DeprecationWarning,
             "`getReadoutLine` is no longer used and is being deprecated, use `getReadout` instead.", where);
  return getReadout(r);
}

Value ServerConfig::getChannel(std::string_view) const { return Value(base::Dict()); }

void ServerConfig::_cache_result(std::string_view, const Value&, bool) {}

// The answer is stored in the caller's `scratch`, so the returned reference lives as long as
// `scratch` is left alone.
const Value& ServerConfig::read(std::string_view key, Value& scratch) {
  scratch = connection("query").query(key);
  return scratch;
}

Value ServerConfig::query(std::string_view q) { return connection("query").query(q); }

Value ServerConfig::get(std::string_view key, const std::optional<Value>& default_) {
  try {
    return query(key);
  } catch (const base::KeyError&) {
    if (default_) return *default_;
    throw;
  }
}

Value ServerConfig::keys(std::string_view pattern) {
  const base::dotted::Pattern p = base::dotted::split_pattern(pattern);
  return connection("keys").query(p.ns, p.keyword);
}

void ServerConfig::update(std::string_view q, const Value& v, bool cache, std::source_location where) {
  _cache_result(q, v, true);
  // With cache=True the value is neither sent nor kept; the warning is all that happens.
  if (cache) {
    base::warn(base::WarningCategory::UserWarning,
               "RazudConfig.update with cache=True sends nothing: the write of " + base::repr_text(q) +
                   " is dropped, not kept.",
               where);
    return;
  }
  connection("update").update(q, v);
}

void ServerConfig::update_all(const Value& data, bool cache, std::source_location where) {
  // The whole batch is checked before anything is sent, so a bad item at any place leaves the
  // server untouched.
  if (!data.is_sequence()) {
    throw base::TypeError("RazudConfig.update_all: the batch must be a list or tuple of (key, value) pairs, not " +
                          data.type_name() + " " + base::repr(data));
  }
  const auto& items = data.items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    if (!item.is_sequence() || item.items().size() != 2) {
      throw base::ValueError("RazudConfig.update_all: item " + std::to_string(i) +
                             " of the batch must be a (key, value) pair, not " + item.type_name() + " " +
                             base::repr(item));
    }
    // A key that is not text is passed on as an empty view.
    _cache_result(item.items()[0].is_text() ? std::string_view(item.items()[0].as_text()) : std::string_view(),
                  item.items()[1], true);
  }
  if (cache) {
    base::warn(base::WarningCategory::UserWarning,
               "RazudConfig.update_all with cache=True sends nothing: the " + std::to_string(items.size()) +
                   " writes of the batch are dropped, not kept.",
               where);
    return;
  }
  connection("update_all").batchup(data);
}

Value ServerConfig::checkpoint() { return connection("checkpoint").checkpoint(); }

Value ServerConfig::export_() { return connection("export").snapshot(); }

void ServerConfig::load(const Value& data) {
  // Both checks run before the connection is touched, so a wrong argument leaves the tree as it
  // was.
  if (!data.is_dict()) {
    throw base::TypeError("RazudConfig.load: data must be a mapping of top-level members, not " + data.type_name() +
                          " " + base::repr(data));
  }
  for (const auto& [key, value] : data.as_dict()) {
    if (!key.is_text()) {
      throw base::TypeError("RazudConfig.load: member names must be texts, not " + key.type_name() + " " +
                            base::repr(key));
    }
  }
  const razud::Connection& c = connection("load");
  // The snapshot taken before clearing is what the restore below rebuilds from.
  const Value before = c.snapshot();
  c.clear();
  base::List created;
  for (const auto& [key, value] : data.as_dict()) {
    try {
      c.create(key.as_text(), value);
    } catch (const std::exception& e) {
      std::string restored;
      try {
        c.clear();
        if (before.is_dict()) {
          for (const auto& [k, v] : before.as_dict()) c.create(k.as_text(), v);
        }
        restored = "the tree was restored from the snapshot taken before the load";
      } catch (const std::exception& again) {
        restored = "restoring the snapshot taken before the load failed too (" + error_text(again) + ")";
      }
      // The original error stays nested in the RuntimeError. For data {'a', 'b', 'c'} where
      // creating 'b' fails, the message lists ['a'] as created before it, then whether the restore
      // worked.
      std::throw_with_nested(base::RuntimeError("RazudConfig.load: creating " + base::repr_text(key.as_text()) +
                                                " failed (" + error_text(e) + "); created before it: " +
                                                base::repr(Value(created)) + "; " + restored));
    }
    created.push_back(key);
  }
}

void FullServerConfig::newGate(std::string_view name, std::span<const std::string> qubits) {
  // The key joins the name and the qubits with '_': "CZ" asked of Q0 and Q1 gives "gate.CZ.Q0_Q1".
  std::string key = "gate.";
  key += name;
  key += '.';
  for (std::size_t i = 0; i < qubits.size(); ++i) {
    if (i) key += '_';
    key += qubits[i];
  }
  connection("newGate").create(key, gate_template());
}

void FullServerConfig::newQubit(std::string_view q) {
  connection("newQubit").create(q, entry_template(EntryKind::Qubit));
}

void FullServerConfig::newCoupler(std::string_view c) {
  connection("newCoupler").create(c, entry_template(EntryKind::Coupler));
}

void FullServerConfig::newReadout(std::string_view r) {
  connection("newReadout").create(r, entry_template(EntryKind::Readout));
}

}  // namespace korvendal::arch::family
