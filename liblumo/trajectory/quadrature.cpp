#include <cmath>
#include <stdexcept>

#include "liblumo/trajectory/trajectory.hpp"

namespace lumo {

namespace {

// Number of Gauss–Legendre nodes; exact for polynomials of degree ≤ 63.
constexpr arma::uword kNodes = 32;

// Golub–Welsch: the nodes are the eigenvalues of the symmetric tridiagonal
// Jacobi matrix of the Legendre polynomials (zero diagonal, off-diagonal
// k / √(4k² − 1)); each weight is μ₀ = 2 times the squared first component
// of the unit eigenvector.
QuadratureRule build_gauss_legendre_32() {
  arma::mat jacobi(kNodes, kNodes, arma::fill::zeros);
  for (arma::uword k = 1; k < kNodes; ++k) {
    const double kd = static_cast<double>(k);
    const double b = kd / std::sqrt(4.0 * kd * kd - 1.0);
    jacobi(k, k - 1) = b;
    jacobi(k - 1, k) = b;
  }

  arma::vec eigenvalues;
  arma::mat eigenvectors;
  if (!arma::eig_sym(eigenvalues, eigenvectors, jacobi)) {
    throw std::runtime_error("gauss_legendre_32: eigen-decomposition of the Jacobi matrix failed");
  }

  QuadratureRule rule;
  rule.nodes = eigenvalues;  // ascending, as eig_sym returns them
  rule.weights.set_size(kNodes);
  for (arma::uword j = 0; j < kNodes; ++j) {
    const double v0 = eigenvectors(0, j);
    rule.weights[j] = 2.0 * (v0 * v0);
  }
  return rule;
}

}  // namespace

const QuadratureRule& gauss_legendre_32() {
  // Thread-safe one-time initialisation of a function-local static; a throw
  // leaves it unbuilt, so the next call tries again.
  static const QuadratureRule rule = build_gauss_legendre_32();
  return rule;
}

}  // namespace lumo
