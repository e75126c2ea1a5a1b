// The server's requests that start, end and cancel tasks, and what a
// running task's start settings hold until it ends (server_core.hpp,
// task_begin).
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "platform/razud/change_of.hpp"
#include "platform/razud/server_args.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/store.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/tree_size.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

using base::Value;
using Bound = std::vector<Value>;

using server_args::int_arg;
using server_args::pair_list;
using server_args::text_arg;

Value ServerCore::do_task_begin(Bound& a) {
  if (a[6].is_none()) return start_task(a, Value());
  Value settings = pair_list(std::move(a[6]), "settings");
  if (settings.items().empty()) return start_task(a, Value());
  check_tree_fits("task_begin");
  return start_task(a, std::move(settings));
}

ServerCore::Held ServerCore::held_of(const Value& pairs) {
  Held h{wire::encode(pairs)};
  // Each pair at most grows a tree as it grows an empty one, with a comma
  // beside it (or by its own text, where that is more).
  const base::Dict none;
  for (const Value& p : pairs.items()) {
    if (!p.items()[0].is_text()) continue;  // (refused as they are written)
    const std::string& key = p.items()[0].as_text();
    const Value& value = p.items()[1];
    const std::size_t fresh = static_cast<std::size_t>(tree_size::of_set(none, key, wire::encoded_size(value)));
    h.bytes += std::max(fresh, wire::encoded_size(p)) + 1;
    h.entries += static_cast<std::size_t>(tree_size::entries_of_set(none, key, wire::entries(value)));
  }
  return h;
}

void ServerCore::check_room(const Held& h) const {
  const std::string room = "task_begin(): its settings keep room for when the task finishes, ";
  const std::size_t others = chip_bytes_ + kAnswerOverhead + state_.instrument_bytes + held_bytes_;
  const std::size_t bytes = state_.tree_bytes + h.bytes;
  if (bytes + others > answer_limit_) {
    throw base::ValueError(room + std::to_string(h.bytes) + " bytes; with it the configuration tree would take " +
                           std::to_string(bytes) + " bytes, " +
                           tree_size::beyond_room("a task's start", answer_limit_, others,
                                                  "the chip, the instrument settings, " + std::string(kHeldSettings) +
                                                      " and the rest of the answer") +
                           "; nothing was stored");
  }
  const std::size_t entries = state_.tree_entries + state_.instrument_entries + held_entries_ + h.entries;
  if (entries > entry_limit_) {
    throw base::ValueError(room + std::to_string(h.entries) +
                           " entries of mappings; with it the configuration tree, the instrument settings and " +
                           std::string(kHeldSettings) + " would hold " + std::to_string(entries) + ", " +
                           beyond_entries(entry_limit_) + "; nothing was stored");
  }
}

void ServerCore::release(std::int64_t tid) {
  const auto it = held_.find(tid);
  if (it == held_.end()) return;
  held_bytes_ -= it->second.bytes;
  held_entries_ -= it->second.entries;
  held_.erase(it);
}

Value ServerCore::start_task(Bound& a, Value settings) {
  const std::int64_t tid = state_.last_tid + 1;
  int_arg("task_begin", "shots", a[2]);
  const std::string& title = text_arg("task_begin", "title", a[0]);
  const std::string& signal = text_arg("task_begin", "signal", a[1]);
  const double time = clock();
  if (!a[5].is_none()) text_arg("task_begin", "tree_id", a[5]);
  Value hooks = pair_list(std::move(a[3]), "before_the_task");
  check_tree_fits("task_begin");
  // The task's settings are its own until it finishes: its tree is the
  // tree with them written, and then its hooks (refused as a batchup and
  // the start would refuse them), written for its text alone and put back
  // at once (under the lock: no other request sees them).
  std::optional<Held> held;
  std::shared_ptr<wire::Encoded> own_tree;
  std::string own_id;
  if (!settings.is_none()) {
    held = held_of(settings);
    with_written(state_, std::move(settings), Value(hooks), budget("task_begin"), [&](const State& s) {
      std::string text;
      text.reserve(s.tree_bytes);
      wire::encode_to(text, s.tree);
      own_id = content_id(text);
      own_tree = std::make_shared<wire::Encoded>(base::Kind::Dict, std::move(text));
    });
    check_room(*held);
    held_bytes_ += held->bytes;
    held_entries_ += held->entries;
  }
  try {
    change("task_begin", ChangeOf("task_begin", 5)
               .with("tid", tid)
               .with("title", title)
               .with("signal", signal)
               .with("hooks", std::move(hooks))
               .with("time", time)
               .done(),
           [&] {
             store_->put_task(tid, TaskInfo{title, signal, "running", "", 0});
             if (own_tree) {
               store_->put_snapshot(tid, "task", time, own_tree->text(), own_id);
             } else {
               store_->put_snapshot(tid, "task", time, encoded_tree()->text(), tree_id_);
             }
           });
  } catch (...) {
    if (held) {
      held_bytes_ -= held->bytes;
      held_entries_ -= held->entries;
    }
    throw;
  }
  if (held) held_.emplace(tid, std::move(*held));
  if (!own_tree) {
    own_tree = encoded_tree();
    own_id = tree_id_;
  }
  base::Dict out;
  out.set(Value("tid"), tid);
  out.set(Value("time"), time);
  if (!(a[5].is_text() && a[5].as_text() == own_id)) {
    out.set(Value("tree"), Value(std::static_pointer_cast<base::Object>(own_tree)));
  }
  out.set(Value("tree_id"), Value(own_id));
  out.set(Value("instruments"), Value(state_.instruments));
  out.set(Value("chip"), chip_ ? Value(chip_id_) : Value());
  // The chip itself goes along when the client does not hold it yet.
  if (chip_ && !(a[4].is_text() && a[4].as_text() == chip_id_)) out.set(Value("chip_data"), *chip_);
  out.set(Value("seed"), static_cast<std::int64_t>(seed_));
  out.set(Value("run"), Value(run_));
  return Value(std::move(out));
}

void ServerCore::check_run(const char* method, const Value& tid, const Value& run) const {
  if (run.is_none()) return;
  const std::string& began = text_arg(method, "run", run);
  if (began == run_) return;
  throw base::RuntimeError(std::string(method) + "(): task " + (tid.is_int() ? std::to_string(tid.as_int()) : tid.repr()) +
                           " began on the server's run " + base::repr_text(began) +
                           ", and the server has restarted since (this is its run " + base::repr_text(run_) +
                           "): nothing is changed");
}

Value ServerCore::do_task_end(Bound& a) {
  const std::string& status = text_arg("task_end", "status", a[2]);
  if (status != "finished" && status != "failed" && status != "cancelled") {
    throw base::ValueError("task_end(): status must be 'finished', 'failed' or 'cancelled', not " +
                           base::text_head(base::repr_text(status)));
  }
  const std::int64_t t = int_arg("task_end", "tid", a[0]);
  const std::string& error = text_arg("task_end", "error", a[3]);
  Value hooks = pair_list(std::move(a[1]), "after_the_task");
  std::optional<TaskInfo> known = store_->task(t);
  if (!known) throw base::KeyError("no task " + std::to_string(t));
  // A task cancelled meanwhile keeps that status and stores no record; its
  // after-hooks are still written once (they put back what its before-hooks
  // changed, whoever ended the task), and an end other than its client's own
  // cancel is then refused, saying why the task ended. Any end after the
  // first changes nothing: by then the hooks may have been written over.
  const bool was_cancelled = known->status == "cancelled";
  if (known->status != "running" && !(was_cancelled && awaiting_end_.contains(t))) {
    throw base::ValueError("task " + std::to_string(t) + " has ended already");
  }
  const bool finished = status == "finished" && !was_cancelled;
  // (A record whose mappings hold more entries than the tree may is kept as
  // its text as it is read: the tree's bound is no record's.)
  if (finished) a[4] = wire::opened_mapping(std::move(a[4]));
  if (finished && !a[4].is_dict()) {
    throw base::TypeError("task_end(): a finished task needs its record (a mapping)");
  }
  const std::int64_t rid = finished ? state_.last_rid + 1 : 0;
  Value record = std::move(a[4]);
  if (finished) {
    record.as_dict().set(Value("rid"), rid);
    record.as_dict().set(Value("tid"), a[0]);
  }
  // A finished task's settings go into the tree in the write that stores
  // its record, with the room they kept given back to them.
  const auto held = finished ? held_.find(t) : held_.end();
  const auto end = [&](Value hooks, std::optional<Value> settings) {
    ChangeOf c("task_end", settings ? 6 : 5);
    c.with("tid", t)
        .with("hooks", std::move(hooks))
        .with("status", status)
        .with("error", error)
        .with("rid", finished ? Value(rid) : Value());
    if (settings) c.with("settings", std::move(*settings));
    change("task_end", c.done(), [&] {
      if (was_cancelled) return;
      store_->put_task(t, TaskInfo{known->title, known->signal, status, error, rid});
      if (finished) store_->put_record(rid, record);
    });
  };
  if (held == held_.end()) {
    end(std::move(hooks), std::nullopt);
  } else {
    const Held& h = held->second;
    held_bytes_ -= h.bytes;
    held_entries_ -= h.entries;
    const auto keep_room = [&] {
      held_bytes_ += h.bytes;
      held_entries_ += h.entries;
    };
    std::string refused;
    try {
      end(hooks, wire::decode_stored(h.pairs));
    } catch (const base::Error& e) {
      // Settings that can no longer be written (another client made a key
      // on their way hold a value that is not a mapping, say) are left out,
      // and the record is stored all the same; a refusal of the rest stands.
      if (!dynamic_cast<const base::ValueError*>(&e) && !dynamic_cast<const base::TypeError*>(&e)) {
        keep_room();
        throw;
      }
      refused = e.formatted();
    } catch (...) {
      keep_room();
      throw;
    }
    if (!refused.empty()) {
      try {
        end(std::move(hooks), std::nullopt);
      } catch (...) {
        keep_room();
        throw;
      }
      spdlog::warn("task {} finished, and its settings are not written: {}", t, refused);
    }
    held_.erase(held);
  }
  awaiting_end_.erase(t);
  // A task that does not finish never writes its settings.
  release(t);
  if (was_cancelled && status != "cancelled") {
    constexpr std::string_view kLead = "cancelled: ";
    const std::string why = known->error.starts_with(kLead) ? ": " + known->error.substr(kLead.size())
                                                            : ", by a request to cancel it";
    throw base::CancelledError("task " + std::to_string(t) + " was cancelled before its end came" + why +
                               "; no record is stored, and its after-hooks are written");
  }
  return finished ? Value(rid) : Value();
}

Value ServerCore::do_task_status(const Value& tid) {
  const std::int64_t t = int_arg("task_status", "tid", tid);
  const std::optional<TaskInfo> info = store_->task(t);
  if (!info) throw base::KeyError(std::to_string(t));
  return base::dict({{"title", info->title}, {"signal", info->signal}, {"status", info->status},
                     {"error", info->error}, {"rid", info->rid ? Value(info->rid) : Value()}});
}

Value ServerCore::do_cancel(const Value& tid) {
  const std::int64_t t = int_arg("cancel", "tid", tid);
  std::optional<TaskInfo> info = store_->task(t);
  if (!info) throw base::KeyError(std::to_string(t));
  if (info->status != "running") return Value(false);
  info->status = info->error = "cancelled";
  change("cancel", base::dict({{"op", "cancel"}, {"tid", t}}), [&] { store_->put_task(t, *info); });
  awaiting_end_.insert(t);
  release(t);
  return Value(true);
}

void ServerCore::link_closed(Session& session) {
  const std::int64_t t = std::exchange(session.begun, 0);
  if (t != 0) cancel_unheard(t, "its client closed the link before it heard of the task's start");
}

void ServerCore::start_untaken(std::int64_t tid) {
  cancel_unheard(tid, "the server closed its link before its client had taken the answer to the task's start");
}

void ServerCore::cancel_unheard(std::int64_t t, std::string_view why) {
  std::lock_guard lock(mu_);
  std::optional<TaskInfo> info = store_->task(t);
  if (!info || info->status != "running") return;
  info->status = "cancelled";
  info->error = "cancelled: " + std::string(why);
  try {
    change("cancel", base::dict({{"op", "cancel"}, {"tid", t}}), [&] { store_->put_task(t, *info); });
    awaiting_end_.insert(t);
    release(t);
  } catch (const std::exception& e) {
    // (Its link's thread goes on to its end whatever this meets.)
    spdlog::warn("task {}, whose client never heard of its start ({}), stays running: {}", t, why, e.what());
  }
}

}  // namespace platform::razud
