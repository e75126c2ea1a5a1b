// The layout index against a plain reference: breadth-first distances over
// the whole qubit graph, then the rules of the neighbour question.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

#include "base/errors.hpp"
#include "korvendal/task/utils/layouts/G3.hpp"
#include "korvendal/task/utils/layouts/names.hpp"
#include "korvendal/task/utils/layouts/G5.hpp"
#include "korvendal/task/utils/layouts/LDPC.hpp"
#include "korvendal/task/utils/layouts/V5.hpp"
#include "korvendal/task/utils/layouts/spacing.hpp"
#include "korvendal/task/utils/layouts/square_lattice.hpp"
#include "platform/vedez/plot_layout.hpp"

using base::Value;
using platform::vedez::LayoutIndex;
namespace layouts = korvendal::layouts;

namespace {

// A plain model of the layout: name lists in layout order, each coupler's two ends, and qubit
// adjacency in both directions.
struct Reference {
  std::vector<std::string> qubits, couplers;
  std::map<std::string, std::vector<std::string>> ends;       // coupler -> qubits
  std::map<std::string, std::vector<std::string>> adjacent;  // qubit -> qubits

  explicit Reference(const Value& lyt) {
    for (const auto& [q, e] : lyt["qubits"].as_dict()) qubits.push_back(q.as_text());
    for (const auto& [c, e] : lyt["couplers"].as_dict()) {
      couplers.push_back(c.as_text());
      const std::string a = e["qubits"].at(0).as_text(), b = e["qubits"].at(1).as_text();
      ends[c.as_text()] = {a, b};
      adjacent[a].push_back(b);
      adjacent[b].push_back(a);
    }
  }

  // A coupler is a name that has ends and is not also a qubit name.
  bool is_coupler(const std::string& element) const {
    return ends.contains(element) && std::find(qubits.begin(), qubits.end(), element) == qubits.end();
  }

  // Hops from the element's qubits to every qubit it can reach.
  std::map<std::string, int> distances(const std::string& element) const {
    // Breadth-first from the element's qubits: a coupler starts from both its ends at 0, and
    // qubits it cannot reach are left out of the map.
    std::map<std::string, int> dist;
    std::deque<std::string> todo;
    for (const auto& s : is_coupler(element) ? ends.at(element) : std::vector<std::string>{element}) {
      dist[s] = 0;
      todo.push_back(s);
    }
    while (!todo.empty()) {
      const auto n = todo.front();
      todo.pop_front();
      // A qubit with no coupler has no adjacency entry.
      if (auto it = adjacent.find(n); it != adjacent.end())
        for (const auto& m : it->second)
          if (!dist.contains(m)) {
            dist[m] = dist[n] + 1;
            todo.push_back(m);
          }
    }
    return dist;
  }

  std::vector<std::string> ask(const std::string& element, int d, bool want_qubits, bool inrange) const {
    // This form builds the distances first.
    return ask(element, distances(element), d, want_qubits, inrange);
  }

  std::vector<std::string> ask(const std::string& element, std::map<std::string, int> dist, int d, bool want_qubits,
                               bool inrange) const {
    // A qubit counts one hop more when asked from a coupler, and a coupler's distance is its
    // nearer end's plus one, so a coupler asked for qubits at 1 gets its own two ends. With
    // inrange the count must lie in 1..d, otherwise equal d; either way d = 0 gives nothing.
    const bool from_coupler = is_coupler(element);
    auto ok = [&](int v) { return inrange ? v >= 1 && v <= d : v == d; };
    std::vector<std::string> out;
    if (want_qubits) {
      for (const auto& q : qubits)
        if (q != element && dist.contains(q) && ok(dist[q] + (from_coupler ? 1 : 0))) out.push_back(q);
    } else {
      for (const auto& c : couplers) {
        if (c == element) continue;
        // A coupler with no reachable end keeps this large value and never meets a d of 3 or less.
        int nearest = 1 << 20;
        for (const auto& q : ends.at(c))
          if (dist.contains(q)) nearest = std::min(nearest, dist[q]);
        if (ok(nearest + 1)) out.push_back(c);
      }
    }
    return out;
  }
};

}  // namespace

// Every qubit and coupler of four chips is asked for d 0 to 3, both kinds and both modes, and the
// index must give exactly the reference list in the same order.
TEST(LayoutIndex, AgreesWithTheReferenceOnEveryChip) {
  const std::pair<const char*, Value> chips[] = {{"G3", layouts::G3::layout()},
                                                 {"V5", layouts::V5::layout()},
                                                 {"LDPC", layouts::LDPC::layout()},
                                                 {"G5", layouts::G5::layout()}};
  for (const auto& [chip, lyt] : chips) {
    const LayoutIndex index(lyt);
    const Reference ref(lyt);
    std::vector<std::string> elements = ref.qubits;
    elements.insert(elements.end(), ref.couplers.begin(), ref.couplers.end());
    for (const auto& element : elements) {
      const auto dist = ref.distances(element);
      for (int d = 0; d <= 3; ++d)
        for (bool want_qubits : {true, false})
          for (bool inrange : {false, true}) {
            const auto expected = ref.ask(element, dist, d, want_qubits, inrange);
            const Value type(want_qubits ? "qubit" : "coupler");
            // The untyped form takes and returns Values.
            const Value got = index.neighbours(Value(element), Value(d), type, Value(inrange));
            ASSERT_EQ(got, Value(base::List(expected.begin(), expected.end())))
                << chip << " " << element << " d=" << d << " " << type.str() << " inrange=" << inrange;
            // The typed question gives the same names.
            const auto e = index.find(element);
            ASSERT_TRUE(e.has_value());
            const auto kind = want_qubits ? LayoutIndex::Kind::Qubit : LayoutIndex::Kind::Coupler;
            std::vector<std::string> typed;
            // The typed form returns indices into names(kind), turned back into names here.
            for (auto i : index.neighbours(*e, d, kind, inrange)) typed.push_back(index.names(kind)[i]);
            ASSERT_EQ(typed, expected);
          }
    }
    // And the one-off form builds the same index.
    EXPECT_EQ(platform::vedez::get_neighbours(lyt, "Q1", 2, "coupler", true), index.neighbours("Q1", 2, "coupler", true));
  }
}

TEST(LayoutIndex, AnswersFromSeveralThreads) {
  // Four threads share one const index over a 200-qubit lattice; each counts mismatches in its own
  // slot, and the block joins them before the check.
  const Value lyt = layouts::square_lattice(20, 10);
  const LayoutIndex index(lyt);
  const Reference ref(lyt);
  std::vector<int> failures(4, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // (i*7 + t*13) % 200 stays within Q0 to Q199 and differs by thread, while the distance
          // cycles 1, 2, 3.
          const std::string q = layouts::element_name('Q', (i * 7 + t * 13) % 200);
          const Value got = index.neighbours(Value(q), Value(1 + i % 3), Value("qubit"), Value(true));
          const auto want = ref.ask(q, 1 + i % 3, true, true);
          if (got != Value(base::List(want.begin(), want.end()))) ++failures[static_cast<std::size_t>(t)];
        }
      });
  }
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(SpacingPartition, GenericOverAnyUniverse) {
  const Value lyt = layouts::square_lattice(4, 3);
  const LayoutIndex index(lyt);
  // Out of order and repeated names are taken once, in number order.
  const auto groups = layouts::spacing_partition(index, {"Q10", "Q2", "Q1", "Q0", "Q2"}, 1, "qubit");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (std::vector<std::string>{"Q0", "Q1", "Q2", "Q10"}));
  // Q3 is coupled to Q0 in this lattice, so it goes to a second group while Q4 and Q6 stay with
  // Q0.
  const auto spaced = layouts::spacing_partition(index, {"Q0", "Q3", "Q4", "Q6"}, 1, "qubit");
  EXPECT_EQ(spaced, (std::vector<std::vector<std::string>>{{"Q0", "Q4", "Q6"}, {"Q3"}}));
  // Q99 is a well-formed name outside the twelve qubits and is a KeyError; QX is no qubit name at
  // all and is a ValueError.
  EXPECT_THROW(layouts::spacing_partition(index, {"Q0", "Q99"}, 1, "qubit"), base::KeyError);
  EXPECT_THROW(layouts::spacing_partition(index, {"Q0", "QX"}, 1, "qubit"), base::ValueError);
}
