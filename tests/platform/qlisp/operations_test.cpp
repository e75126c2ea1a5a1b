// The replaceable table of library operations and mapping_qubits.
#include "platform/qlisp/operations.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/qlisp/gates.hpp"
#include "platform/qlisp/utils.hpp"
#include "qlisp_test_util.hpp"
#include "support/expect.hpp"

namespace qlisp = platform::qlisp;
using base::Value;
using qlisp_test::st;

// The pointer returned by operations() is saved before anything is installed, so that after the
// scope closes the test can compare pointers and show that the earlier table itself is back in
// place.
TEST(Operations, ScopedTableReplacesAndRestores) {
  const auto before = qlisp::operations();
  int calls = 0;
  {
    // Starting from library_operations() fills every slot, so seq2mat is the only one that
    // differs; the counting wrapper still calls the library seq2mat, so the call on an empty list
    // succeeds.
    qlisp::Operations ops = qlisp::library_operations();
    ops.seq2mat = [&calls](const Value& seq) {
      ++calls;
      return qlisp::seq2mat(seq);
    };
    qlisp::testing::ScopedOperations scope(std::move(ops));
    qlisp::operations()->seq2mat(base::list({}));
    EXPECT_EQ(calls, 1);
  }
  // Destroying the ScopedOperations at the closing brace must reinstall the table that was active
  // before it.
  EXPECT_EQ(qlisp::operations(), before);
  // This call goes through the restored table, so it must not reach the counting lambda; calls
  // staying at 1 shows that.
  qlisp::operations()->seq2mat(base::list({}));
  EXPECT_EQ(calls, 1);
}

TEST(Operations, AMissingOperationIsRefused) {
  qlisp::Operations ops = qlisp::library_operations();
  // With one slot cleared, install_operations refuses the whole table and names the missing slot
  // in the ValueError.
  ops.qpt = nullptr;
  test_support::expect_error<base::ValueError>([&] { qlisp::install_operations(ops); },
                                               "install_operations: the operation qpt is missing");
}

TEST(MappingQubits, RetargetsEveryStatementInOrder) {
  const Value seq = base::list({st(base::tuple({"U", 0.1, 0.2, 0.3}), 0), st(base::tuple({"Delay", 8e-08}), 0),
                                st("CZ", base::tuple({0, 1})), st("Barrier", base::list({1, 0}))});
  // Each target is replaced through the dict, whether it is a single qubit or a tuple or list of
  // qubits; the list target of Barrier, [1, 0], comes back as the tuple ('Q4', 'Q3') in the same
  // order.
  const Value out = qlisp::mapping_qubits(seq, base::dict({{0, "Q3"}, {1, "Q4"}}));
  EXPECT_EQ(out.repr(),
            "[(('U', 0.1, 0.2, 0.3), 'Q3'), (('Delay', 8e-08), 'Q3'), ('CZ', ('Q3', 'Q4')), "
            "('Barrier', ('Q4', 'Q3'))]");
  EXPECT_EQ(seq.items()[0].items()[1], Value(0));  // the input is left as it was
  // Without a mapping for 1, the error gives the zero-based index of the first statement that
  // targets it (2, the CZ) and the unmapped qubit.
  test_support::expect_error<base::KeyError>([&] { qlisp::mapping_qubits(seq, base::dict({{0, "Q3"}})); },
                                             "mapping_qubits: statement 2 targets 1, which the mapping does not "
                                             "hold");
  test_support::expect_error<base::TypeError>([&] { qlisp::mapping_qubits(seq, base::list({})); },
                                              "mapping_qubits: the mapping must be a dict, not list");
}
