// Conversions between base::Array matrices and Eigen, for the library's own
// files.
#pragma once

#include <Eigen/Dense>

#include <complex>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/value.hpp"

namespace platform::qlisp::detail {

using Complex = std::complex<double>;
using Matrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Formats a shape the way Python prints a tuple: (2, 3) for two dimensions, (4,) with the trailing
// comma for one, and () for none.
inline std::string shape_text(const base::Array& a) {
  std::string out = "(";
  for (std::size_t i = 0; i < a.shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(a.shape[i]);
  }
  return out + (a.shape.size() == 1 ? ",)" : ")");
}

// A two-dimensional array of any numeric kind as a complex matrix;
// ValueError naming `what` otherwise.
inline Matrix to_matrix(const base::Array& a, std::string_view what) {
  // Checking the rank first makes sure shape[0] and shape[1] exist below.
  if (a.ndim() != 2)
    throw base::ValueError(std::string(what) + " must be a two-dimensional matrix, not an array of shape " +
                           shape_text(a));
  const auto rows = static_cast<Eigen::Index>(a.shape[0]);
  const auto cols = static_cast<Eigen::Index>(a.shape[1]);
  Matrix m(rows, cols);
  // Matrix is row-major like base::Array, so copying by flat index puts element i at the same row
  // and column in both. Int values pass through double on the way to complex.
  const std::size_t n = a.size();
  switch (a.dtype()) {
    case base::Array::Dtype::Complex:
      for (std::size_t i = 0; i < n; ++i) m.data()[i] = a.complexes()[i];
      break;
    case base::Array::Dtype::Real:
      for (std::size_t i = 0; i < n; ++i) m.data()[i] = a.reals()[i];
      break;
    case base::Array::Dtype::Int:
      for (std::size_t i = 0; i < n; ++i) m.data()[i] = static_cast<double>(a.ints()[i]);
      break;
  }
  return m;
}

// A square matrix; ValueError naming `what` otherwise.
inline Matrix to_square(const base::Array& a, std::string_view what) {
  Matrix m = to_matrix(a, what);
  // to_matrix has already checked the rank, so only the two side lengths remain to compare.
  if (m.rows() != m.cols())
    throw base::ValueError(std::string(what) + " must be a square matrix, not one of shape " + shape_text(a));
  return m;
}

// Reads m by row and column rather than through a data pointer, so the result is row-major
// whatever storage order m has.
template <class Derived>
base::Array to_array(const Eigen::MatrixBase<Derived>& m) {
  std::vector<Complex> data(static_cast<std::size_t>(m.size()));
  std::size_t k = 0;
  for (Eigen::Index r = 0; r < m.rows(); ++r)
    for (Eigen::Index c = 0; c < m.cols(); ++c) data[k++] = m(r, c);
  return base::Array::complex(std::move(data),
                              {static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols())});
}

}  // namespace platform::qlisp::detail
