// Reading the chip's calibrated state from a compile context: element lists,
// per-element biases, the reduced chip layout and the neighbours of an
// element in it.
//
// The element lists, the layout and the neighbour answers are memoised per
// context (`ElementQueries`); each builder family keeps its own set of memos.
// The bias queries ask the context at every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/value.hpp"
#include "korvendal/task/utils/circuits/circuit.hpp"
#include "base/lru_memo.hpp"
#include "platform/waveforms/utils.hpp"

namespace korvendal::circuits {

using platform::waveforms::Frozen;
// A stored value as the context answered it, shared with the memo.
using Shared = std::shared_ptr<const base::Value>;

// element + ".biaslst.idle_bias" (".read_bias", ".rest_bias"): the stored
// value, an int or a finite real, unchanged; the real 0.0 for a key that is
// not stored (KeyError). Every other error of the context reaches the
// caller; a stored value that is no such number (a text, None, a list, a
// bool, NaN) is refused naming the query and the key (bias_settings.hpp):
//   "query_idle_bias: Q0.biaslst.idle_bias must be a finite number (...),
//   got '0.1'"
base::Value query_idle_bias(const base::Context& ctx, std::string_view element);
base::Value query_read_bias(const base::Context& ctx, std::string_view element);
base::Value query_rest_bias(const base::Context& ctx, std::string_view element);
// element + ".biaslst.iso_bias": the stored number, checked and refused as
// above. A key that is not stored (KeyError) and a missing context (nullptr)
// give the integer 0; every other error of the context (a failing
// connection) reaches the caller.
base::Value query_iso_bias(const base::Context* ctx, std::string_view element);
inline base::Value query_iso_bias(const base::Context& ctx, std::string_view element) {
  return query_iso_bias(&ctx, element);
}

// The names held by a stored sequence (list, tuple or set of texts); TypeError
// "<builder>: <what> must be a sequence of element names, ..." otherwise.
Names names_of(const base::Value& v, std::string_view builder, std::string_view what);

// The same names read where the value holds them, with the same checks and
// errors as names_of but without copying a name; the value must outlive the
// view. The builders walk the chip's element lists several times per circuit.
class NameList {
 public:
  NameList(const base::Value& v, std::string_view builder, std::string_view what);

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    iterator() = default;
    explicit iterator(const base::Value* p) : p_(p) {}
    const std::string& operator*() const { return *std::get_if<std::string>(&p_->storage()); }
    iterator& operator++() {
      ++p_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++p_;
      return old;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const base::Value* p_ = nullptr;
  };

  iterator begin() const { return iterator(items_->data()); }
  iterator end() const { return iterator(items_->data() + items_->size()); }
  std::size_t size() const { return items_->size(); }
  bool empty() const { return items_->empty(); }
  const std::string& operator[](std::size_t i) const { return *std::get_if<std::string>(&(*items_)[i].storage()); }
  const std::string& back() const { return (*this)[size() - 1]; }
  bool contains(std::string_view name) const;
  Names to_names() const { return Names(begin(), end()); }

 private:
  const std::vector<base::Value>* items_;
};
// The qubits of a coupler: the names stored under coupler + ".qubits".
Names coupler_qubits(const base::Context& ctx, std::string_view coupler, std::string_view builder);
// The same as the target of a statement on the coupler (one query, the same
// errors).
Target coupler_target(const base::Context& ctx, std::string_view coupler, std::string_view builder);
// Whether a sequence of names holds `name`.
bool contains(const Names& names, std::string_view name);

// The memoised queries of one builder family.
class ElementQueries {
 public:
  ElementQueries() = default;
  ElementQueries(const ElementQueries&) = delete;
  ElementQueries& operator=(const ElementQueries&) = delete;

  // The stored "measure.all_qubits" / "measure.all_couplers" value, unchanged;
  // one entry each: the answer for the most recent context.
  Shared query_all_qubits(const base::Context& ctx);
  Shared query_all_couplers(const base::Context& ctx);
  // The reduced chip layout, completed by the workflow framework and frozen;
  // one entry.
  Frozen get_layout(const base::Context& ctx);
  // The framework's answer for (layout, qubit, distance, type, inrange),
  // frozen; 128 entries across contexts, least recently used dropped first.
  Frozen query_neighbours(const base::Context& ctx, const std::string& qubit, const base::Value& distance = 1,
                          const base::Value& type = "qubit", const base::Value& inrange = false);

  struct Info {
    base::CacheInfo all_qubits, all_couplers, layout, neighbours;
  };
  Info cache_info() const;
  void cache_clear();

 private:
  struct NeighbourKey {
    std::uint64_t serial;
    std::string qubit;
    base::Value distance, type, inrange;
    friend bool operator==(const NeighbourKey&, const NeighbourKey&) = default;
  };
  struct NeighbourKeyHash {
    std::size_t operator()(const NeighbourKey& k) const;
  };

  base::LruMemo<std::uint64_t, Shared> qubits_{1};
  base::LruMemo<std::uint64_t, Shared> couplers_{1};
  base::LruMemo<std::uint64_t, Frozen> layout_{1};
  base::LruMemo<NeighbourKey, Frozen, NeighbourKeyHash> neighbours_{128};
};

}  // namespace korvendal::circuits
