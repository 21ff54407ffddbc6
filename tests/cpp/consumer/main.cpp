/*
 * Calls liblumo from a separate program, compares the results with hand-worked values, and returns
 * 0 only if they match.
 */
#include <liblumo/adjacency/adjacency.hpp>
#include <liblumo/normalization/normalization.hpp>

#include <cmath>
#include <cstdio>

int main() {
  // Three codes on one line → three connections; normalise two unit networks.
  const arma::rowvec line = lumo::code_connections(arma::vec{2.0, 3.0, 5.0});
  const arma::mat units = {{3.0, 4.0}, {0.0, 2.0}};
  const arma::mat unit_len = lumo::normalize_networks(units);
  // 3 · 5 = 15 is the last product; row (3, 4) has length 5, so 3 becomes 0.6.
  const bool ok = line.n_elem == 3 && line(2) == 15.0 && std::abs(unit_len(0, 0) - 0.6) < 1e-15 &&
                  unit_len(1, 1) == 1.0 && lumo::n_connections(4, true) == 10;
  std::printf("liblumo consumer: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
