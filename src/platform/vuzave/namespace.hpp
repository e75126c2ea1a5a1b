// The compiler's configuration stores: what a local configuration adapter
// keeps its configuration tree in and reads it through, by dot-separated key.
//
// `Store` is what an adapter asks of any store:
//   query(key)         the value under a dot-separated key; a key that the
//                      tree lacks raises base::KeyError whose message is the
//                      key's repr ("'Q9.x'");
//   keys(pattern)      the names that a key pattern selects (below);
//   update(key, v)     writes one value;
//   update_many(m)     writes every value of a mapping under its key;
//   dct()              the whole tree.
// A store that offers only some of them raises AttributeError for the others,
// naming the store and the member. A store that holds its tree in memory may
// also lend its values (`find`) so that a reader need not copy them, and
// tell when its tree may have changed (`stamp`), so that a reader may keep
// what it worked out from the tree for as long as the stamp stays.
//
// `DictDriver` is the in-memory store over one mapping, on the dotted-key
// rules and key patterns that the measurement server's tree follows too
// (base/dotted.hpp): "a.b.c" names "c" in the mapping under "b" under "a";
// "." or "" names the whole tree; reading never changes the tree; writing
// makes missing intermediate mappings and refuses to write below a value
// that is not a mapping (TypeError naming both keys; nothing is changed
// then). `keys("Q*")` lists the top-level names beginning with "Q"; a
// pattern whose last part is empty raises IndexError before anything is
// read; a namespace that the tree lacks raises KeyError, one that holds no
// mapping TypeError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace platform::vuzave {

class Store {
 public:
  virtual ~Store() = default;

  // The store's kind as errors name it ("DictDriver").
  virtual std::string type_name() const = 0;

  virtual base::Value query(std::string_view key) const = 0;
  virtual base::Value keys(std::string_view pattern) const;
  virtual void update(std::string_view key, base::Value value);
  // By default one `update` per entry, in the mapping's order; every key must
  // be a text (TypeError naming it, before anything is written).
  virtual void update_many(const base::Dict& mapping);
  virtual const base::Dict& dct() const;

  // Whether `find` is offered.
  virtual bool lends() const { return false; }
  // The value under a key as the store holds it (valid until the store's next
  // write), or nullptr when the tree lacks the key.
  virtual const base::Value* find(std::string_view key) const;
  // A number that the store takes anew, unique in the process, whenever its
  // tree may change (every write through it), so that two equal stamps of
  // one store or of two stores mean the same unchanged tree. 0: the store
  // cannot tell, and a reader keeps nothing.
  virtual std::uint64_t stamp() const { return 0; }

 protected:
  [[noreturn]] void no_member(std::string_view member) const;
};

class DictDriver final : public Store {
 public:
  explicit DictDriver(base::Dict tree = {});
  // Reads `tree` (a mapping that nobody changes) in place until the first
  // write, which copies it: a store over a task's start tree without a copy
  // of it for reading.
  explicit DictDriver(std::shared_ptr<const base::Value> tree);
  // A copy is another store: it takes a stamp of its own.
  DictDriver(const DictDriver& other);
  DictDriver& operator=(const DictDriver& other);

  std::string type_name() const override { return "DictDriver"; }
  base::Value query(std::string_view key) const override;
  base::Value keys(std::string_view pattern) const override;
  void update(std::string_view key, base::Value value) override;
  // All keys are checked before any value is written.
  void update_many(const base::Dict& mapping) override;
  const base::Dict& dct() const override { return tree().as_dict(); }

  bool lends() const override { return true; }
  const base::Value* find(std::string_view key) const override;
  std::uint64_t stamp() const override { return stamp_; }

 private:
  const base::Value& tree() const { return shared_ ? *shared_ : tree_; }
  // The tree to write into (a shared tree is copied first).
  base::Dict& own();

  base::Value tree_;  // always a mapping; unused while `shared_` is read
  std::shared_ptr<const base::Value> shared_;
  std::uint64_t stamp_;
};

}  // namespace platform::vuzave
