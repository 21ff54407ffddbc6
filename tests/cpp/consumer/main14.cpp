// liblumo from a C++14 program that also links a C source.
#include <liblumo/adjacency/adjacency.hpp>
#include <liblumo/modeling/modeling.hpp>

#include <cstdio>

static_assert(__cplusplus == 201402L, "this consumer must be compiled as C++14");

extern "C" long consumer_pairs(long n);

int main() {
  // Large enough for the allocator's huge-page path: made here, freed here,
  // filled by the library's inline Armadillo code.
  arma::mat big(1200, 1000, arma::fill::ones);
  const arma::mat centred = lumo::center_points(big);
  const bool ok = lumo::choose_two(40) == consumer_pairs(40) && centred.n_rows == 1200 &&
                  arma::accu(arma::abs(centred)) == 0.0 &&
                  lumo::quantile_type7(arma::vec{1.0, 2.0, 3.0, 4.0}, 0.5) == 2.5;
  std::printf("liblumo C++14 consumer: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
