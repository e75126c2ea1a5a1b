// The server's requests that read stored records and snapshots' trees off
// the store: through the record reader, without the server's lock, when the
// state is kept in a file (record_reader.hpp); else under the lock.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "platform/razud/record_reader.hpp"
#include "platform/razud/server_args.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/store.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/tree_size.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

using base::Value;
using server_args::int_arg;

std::shared_ptr<RecordReader> ServerCore::record_reader() {
  if (!reader_ && !reader_tried_) {
    reader_tried_ = true;
    if (const auto file = store_->file()) reader_ = RecordReader::open(store_->path(), file->first, file->second);
  }
  return reader_;
}

void ServerCore::close_reader() {
  if (reader_) reader_->close();
  reader_.reset();
  reader_tried_ = false;
}

Value ServerCore::do_snapshot(const Value& tid, Session& session, std::unique_lock<std::mutex>& lock) {
  const auto answer = [&](const Value& v) { return answer_from(session, v, wire::encoded_size(v)); };
  if (tid.is_none()) {
    check_tree_fits("snapshot");
    return answer(Value(std::static_pointer_cast<base::Object>(encoded_tree())));
  }
  const std::int64_t t = int_arg("snapshot", "tid", tid);
  // The snapshot of the tree as it is (the newest task's, most often) is
  // sent as the tree's own text, without reading it back (one that does
  // not fit is refused below, by what it holds).
  const bool current = tree_text_ && tree_text_at_ == state_.tree_changes && !tree_id_.empty() &&
                       store_->snapshot_tree_id(t) == tree_id_;
  if (current && state_.tree_bytes + kAnswerOverhead <= answer_limit_ && state_.tree_entries <= entry_limit_) {
    return answer(Value(std::static_pointer_cast<base::Object>(tree_text_)));
  }
  if (std::shared_ptr<RecordReader> reader = record_reader()) {
    // A tree larger than an answer is refused as below, naming its largest
    // keys, without room asked for it.
    struct Larger {};
    lock.unlock();
    try {
      RecordReader::Read got = reader->read_tree(
          t,
          [&](std::size_t bytes) {
            if (bytes + kAnswerOverhead > answer_limit_) throw Larger{};
            session.ask_room(bytes);
          },
          session.gone);
      if (got.found == RecordReader::Found::yes) return stored_snapshot(t, std::move(got.text), session);
      if (got.found == RecordReader::Found::no) throw base::KeyError(std::to_string(t));
      if (got.found == RecordReader::Found::unwanted) throw ClientGone();
    } catch (const Larger&) {
    }
    lock.lock();
  }
  if (auto tree = store_->snapshot_tree(t)) {
    check_snapshot_fits(t, *tree);
    return answer(*tree);
  }
  throw base::KeyError(std::to_string(t));
}

void ServerCore::check_snapshot_fits(std::int64_t t, const Value& tree) const {
  constexpr std::string_view kAdvice =
      "; remove them from the configuration tree and store a checkpoint (checkpoint()), whose tree the "
      "experiments then read as the newest snapshot";
  const std::string what = "the tree of snapshot " + std::to_string(t);
  fits_answer("snapshot", [&] { return what; }, tree, kAdvice);
  if (const std::size_t entries = wire::entries(tree); entries > entry_limit_) {
    constexpr auto kEntries = tree_size::Measure::Entries;
    throw base::ValueError("snapshot(): " + what + " holds " + std::to_string(entries) +
                           " entries of mappings, more than the " + std::to_string(entry_limit_) +
                           " that a task's start may carry of a tree (RAZUD_MAX_TREE_ENTRIES); its largest keys: " +
                           tree_size::list_largest(tree_size::largest(tree.as_dict(), entries, {}, kEntries),
                                                   kEntries) +
                           std::string(kAdvice));
  }
}

Value ServerCore::stored_snapshot(std::int64_t t, std::string text, Session& session) const {
  const auto still_wanted = [&] {
    if (session.gone && session.gone()) throw ClientGone();
  };
  // (Its values go before the next tree's check begins.)
  const std::lock_guard checking(stored_check_mu_);
  still_wanted();
  const Value tree = wire::decode_stored(text);
  still_wanted();
  check_snapshot_fits(t, tree);
  // Sent as it is stored when it is the text that the server writes of the
  // tree (the form of any it stored); else written out again.
  const std::size_t bytes = wire::encoded_size(tree);
  if (bytes == text.size()) return wire::answer_text(base::Kind::Dict, std::move(text));
  return wire::answer_text(tree, bytes);
}

Value ServerCore::do_get_data(const Value& rid, Session& session, std::unique_lock<std::mutex>& lock) {
  const std::int64_t r = int_arg("get_data_by_rid", "rid", rid);
  if (std::shared_ptr<RecordReader> reader = record_reader()) {
    // Read beside the others' requests, and beside other reads: the stored
    // text, which becomes its answer line.
    lock.unlock();
    RecordReader::Read got =
        reader->read(r, [&](std::size_t bytes) { session.ask_room(bytes); }, session.gone);
    if (got.found == RecordReader::Found::yes) return wire::answer_text(base::Kind::Dict, std::move(got.text));
    if (got.found == RecordReader::Found::no) throw base::KeyError(std::to_string(r));
    if (got.found == RecordReader::Found::unwanted) throw ClientGone();
    lock.lock();
  }
  if (auto record = store_->record(r)) return std::move(*record);
  throw base::KeyError(std::to_string(r));
}

}  // namespace platform::razud
