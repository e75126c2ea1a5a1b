// Qubit-group selection of the G3 chip: named selections and the spacing
// partition over the module layout.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/errors.hpp"
#include "base/int_text.hpp"
#include "base/random.hpp"
#include "korvendal/task/utils/layouts/names.hpp"
#include "korvendal/task/utils/layouts/G3.hpp"
#include "korvendal/task/utils/layouts/spacing.hpp"

namespace korvendal::layouts::G3 {

namespace {

constexpr int kQubits = 72;
constexpr int kCouplers = 121;

std::string qname(int k) { return element_name('Q', k); }

// The fields of Python's name.split("_"): every "_" splits, empty fields kept.
std::vector<std::string> split(std::string_view name) {
  // Example: "d_3_" gives ["d", "3", ""] and "random_5" gives ["random", "5"]. A name starting
  // with any prefix that group tests always has a second field.
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto end = name.find('_', start);
    fields.emplace_back(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// Python's int(text). Beyond 64 bits Python keeps the number; every use here
// only compares it, so it saturates.
std::int64_t to_int(const std::string& text) {
  try {
    return base::parse_int(text);
  } catch (const base::OverflowError&) {
    // OverflowError means parse_int met digits. A leading minus then gives INT64_MIN, anything
    // else INT64_MAX.
    const auto sign = text.find_first_not_of(" \t\n\r\v\f");
    return text[sign] == '-' ? INT64_MIN : INT64_MAX;
  }
}

// Python's list[i] on a list of `count` items: the position, negative i
// counting from the end.
std::size_t list_index(std::int64_t i, std::size_t count) {
  const auto n = static_cast<std::int64_t>(count);
  // Example: i = -1 with 8 items gives position 7; i = -9 or i = 8 raises.
  if (i < -n || i >= n) throw base::IndexError("list index out of range");
  return static_cast<std::size_t>(i < 0 ? i + n : i);
}

// Rows (a, b, c) of the interleaved patterns: row parity a; column parity b
// on rows 0, 1, 4, 5, 8, 9 and c on the others.
constexpr std::array<std::array<int, 3>, 4> kG4 = {{{0, 0, 1}, {0, 1, 0}, {1, 0, 1}, {1, 1, 0}}};

std::vector<std::string> g4(std::size_t i) {
  // Each pattern takes the six rows of parity a and three columns in each, 18 qubits. Example:
  // pattern 0 takes Q0, Q2 and Q4 in row 0, and Q13, Q15 and Q17 in row 2.
  const auto [a, b, c] = kG4[i];
  std::vector<std::string> out;
  for (int k = 0; k < kQubits; ++k) {
    const int r = k / 6, col = k % 6;
    if (r % 2 == a && ((col % 2 == b && (r / 2) % 2 == 0) || (col % 2 == c && (r / 2) % 2 == 1))) out.push_back(qname(k));
  }
  return out;
}

std::vector<std::string> random_pick(const std::vector<std::string>& available, std::int64_t n) {
  // The upper bound is tested before the sign, so an oversized n gets the selection's own message
  // and a negative n gets the second one.
  if (n > static_cast<std::int64_t>(available.size()))
    throw base::ValueError("n must be less than " + std::to_string(available.size()));
  if (n < 0) throw base::ValueError("Sample larger than population or is negative");
  // A partial Fisher-Yates shuffle: every n-subset equally likely.
  std::vector<std::string> pool = available;
  const auto size = static_cast<std::int64_t>(pool.size());
  // The order of the drawn names does not matter: group keeps only which names were drawn and
  // returns them in number order.
  for (std::int64_t i = 0; i < n; ++i)
    std::swap(pool[static_cast<std::size_t>(i)], pool[static_cast<std::size_t>(base::random::integer(i, size - 1))]);
  pool.resize(static_cast<std::size_t>(n));
  return pool;
}

std::vector<std::string> spaced(const std::string& name) {
  const auto fields = split(name);
  // The field count is checked before any field is parsed, so "d_x_1_2" fails on unpacking, not on
  // int().
  if (fields.size() > 3) throw base::ValueError("too many values to unpack (expected 3)");
  if (fields.size() < 3)
    throw base::ValueError("not enough values to unpack (expected 3, got " + std::to_string(fields.size()) + ")");
  const std::int64_t d = to_int(fields[1]);
  const std::int64_t i = to_int(fields[2]);
  // d goes to groups unchecked; fields[0] is only the prefix that group already matched.
  auto partition = groups(d);
  // Only i >= count gets this ValueError. A negative i goes on to list_index, which counts from
  // the end or raises IndexError.
  if (i >= static_cast<std::int64_t>(partition.size()))
    throw base::ValueError("i must be less than " + std::to_string(partition.size()));
  return std::move(partition[list_index(i, partition.size())]);
}

}  // namespace

std::vector<std::string> group(const std::string& name, const std::vector<std::string>& exclude,
                               const std::optional<std::vector<std::string>>& include) {
  std::vector<std::string> available;
  {
    // Exclusion wins over inclusion: a qubit in both lists is left out. Names outside Q0..Q71 in
    // either list have no effect.
    const std::unordered_set<std::string> out(exclude.begin(), exclude.end());
    std::unordered_set<std::string> in;
    if (include) in.insert(include->begin(), include->end());
    for (int k = 0; k < kQubits; ++k) {
      std::string q = qname(k);
      if (!out.contains(q) && (!include || in.contains(q))) available.push_back(std::move(q));
    }
  }

  std::vector<std::string> selection;
  if (name == "all") {
    // Returned before any selection, so "all" is simply the filtered list in number order.
    return available;
  } else if (name.starts_with("random_")) {
    selection = random_pick(available, to_int(split(name)[1]));
  } else if (name.starts_with("d_")) {
    selection = spaced(name);
  } else if (name.starts_with("g8_") || name.starts_with("g2_")) {
    // The second character tells the two prefixes apart.
    const bool eight = name[1] == '8';
    try {
      // Recurses with the same exclude and include, so the d-group is still filtered. Every
      // ValueError of the inner call, parse errors included, becomes the fixed text below.
      return group((eight ? "d_3_" : "d_1_") + split(name)[1], exclude, include);
    } catch (const base::ValueError&) {
      throw base::ValueError(eight ? "i must be less than 8" : "i must be less than 2");
    }
  } else if (name.starts_with("g4_")) {
    const std::int64_t i = to_int(split(name)[1]);
    if (i >= 4) throw base::ValueError("i must be less than 4");
    selection = g4(list_index(i, kG4.size()));
  } else {
    return {};
  }

  // The selection is intersected with available, keeping available's number order. A spacing group
  // therefore loses any excluded qubit instead of failing.
  const std::unordered_set<std::string> chosen(selection.begin(), selection.end());
  std::erase_if(available, [&](const std::string& q) { return !chosen.contains(q); });
  return available;
}

std::vector<std::string> get_all_qubits(const std::vector<std::string>& exclude,
                                        const std::optional<std::vector<std::string>>& include) {
  return group("all", exclude, include);
}

std::vector<std::vector<std::string>> groups(std::int64_t d, const std::string& type) {
  std::vector<std::string> universe;
  // Any type other than "qubit" selects the couplers, and the type text goes on to
  // spacing_partition unchanged.
  const bool qubits = type == "qubit";
  const int count = qubits ? kQubits : kCouplers;
  universe.reserve(count);
  for (int k = 0; k < count; ++k) universe.push_back(element_name(qubits ? 'Q' : 'C', k));
  return spacing_partition(_lyt_index(), std::move(universe), d, type);
}

}  // namespace korvendal::layouts::G3
