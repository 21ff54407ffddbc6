// bench_lumo — the liblumo routines behind every _lumo function, timed in C++
// without the Python boundary. Names and sizes are those of bench/run.py
// ("<function> <variant>[<size>]"), so run.py --cpp can set each figure beside
// the same call made from Python: the difference is the cost of converting
// arguments and results (and of the call itself).
//
// Data are of the same kind as run.py's (not the same draws): unit points are
// standard normal, blocks are Poisson(0.7) counts, trajectories are random
// walks at integer times, code matrices are 0/1 with nested and duplicate
// codes planted.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <armadillo>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "liblumo/adjacency/adjacency.hpp"
#include "liblumo/normalization/normalization.hpp"
#include "liblumo/modeling/modeling.hpp"
#include "liblumo/door/door.hpp"
#include "liblumo/trajectory/trajectory.hpp"
#include "liblumo/nesting/nesting.hpp"

namespace {

constexpr unsigned kSeed = 20261215;

// ------------------------------------------------------------------ data

arma::mat unit_points(arma::uword rows, arma::uword cols, unsigned tag = 0, double shift = 0.0) {
  arma::arma_rng::set_seed(kSeed + tag);
  arma::mat m(rows, cols, arma::fill::randn);
  return m + shift;
}

arma::mat counts_block(arma::uword rows, arma::uword cols) {
  std::mt19937_64 gen(kSeed + 1);
  std::poisson_distribution<int> pois(0.7);
  arma::mat m(rows, cols);
  for (arma::uword j = 0; j < cols; ++j)
    for (arma::uword i = 0; i < rows; ++i) m(i, j) = pois(gen);
  return m;
}

arma::mat code_matrix(arma::uword lines, arma::uword codes, double density) {
  std::mt19937_64 gen(kSeed + 3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  arma::mat m(lines, codes);
  for (arma::uword i = 0; i < lines; ++i)
    for (arma::uword j = 0; j < codes; ++j) m(i, j) = u(gen) < density ? 1.0 : 0.0;
  for (arma::uword j = 1; j < codes; j += 4) m.col(j) = arma::max(m.col(j), m.col(j - 1));
  if (codes >= 8) m.col(7) = m.col(6);
  return m;
}

arma::vec uniform_vec(arma::uword n, unsigned tag) {
  arma::arma_rng::set_seed(kSeed + tag);
  return arma::vec(n, arma::fill::randu);
}

arma::vec poly_coeffs(arma::uword m, unsigned tag) {
  arma::arma_rng::set_seed(kSeed + tag);
  arma::vec c(m, arma::fill::randn);
  return c / arma::regspace<arma::vec>(1, static_cast<double>(m));
}

// A random walk at integer times: (points n × 2, times).
std::pair<arma::mat, arma::vec> walk(arma::uword n, unsigned tag) {
  arma::arma_rng::set_seed(kSeed + tag);
  arma::mat steps(n, 2, arma::fill::randn);
  return {arma::cumsum(steps * 0.3), arma::regspace<arma::vec>(0, static_cast<double>(n) - 1)};
}

std::vector<std::string> code_names(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("code" + std::to_string(i));
  return v;
}

std::string m2(int r, int c) { return std::to_string(r) + "×" + std::to_string(c); }

// ------------------------------------------------------------------ registration

// Registers "<name>[<size>]". The data are built on the first run of the
// benchmark only (not when it is filtered out) and kept for its repetitions.
template <typename Make, typename Call>
void add(const std::string& name, const std::string& size, Make make, Call call) {
  using Data = decltype(make());
  auto cache = std::make_shared<std::unique_ptr<Data>>();
  const std::string full = name + "[" + size + "]";
  benchmark::RegisterBenchmark(full.c_str(), [make, call, cache](benchmark::State& state) {
    if (!*cache) *cache = std::make_unique<Data>(make());
    const Data& data = **cache;
    for (auto _ : state) {
      auto result = std::apply(call, data);
      // Armadillo objects have const members: hand the optimiser their address.
      const void* seen = &result;
      benchmark::DoNotOptimize(seen);
      benchmark::ClobberMemory();
    }
  })->Unit(benchmark::kMicrosecond);
}

void register_all() {
  // adjacency
  for (int n : {10, 40000}) {
    const std::string s = "n=" + std::to_string(n);
    add("choose_two", s, [n] { return std::make_tuple(n); }, [](int k) { return lumo::choose_two(k); });
    add("n_connections (diagonal=True)", s, [n] { return std::make_tuple(n); },
        [](int k) { return lumo::n_connections(k, true); });
  }
  for (int n : {10, 2000}) {
    const std::string s = "n=" + std::to_string(n);
    add("connection_indices", s, [n] { return std::make_tuple(n); },
        [](int k) { return lumo::connection_indices(k, -1, false); });
    add("code_connections", s, [n] { return std::make_tuple(uniform_vec(n, 4)); },
        [](const arma::vec& v) { return lumo::code_connections(v); });
    add("fold_directed_network", s, [n] { return std::make_tuple(uniform_vec(n * n, 5)); },
        [](const arma::vec& v) { return lumo::fold_directed_network(v, false); });
  }
  for (int n : {10, 800}) {
    add("connection_names", "n=" + std::to_string(n), [n] { return std::make_tuple(code_names(n)); },
        [](const std::vector<std::string>& v) { return lumo::connection_names(v, false); });
  }
  for (auto [r, c] : {std::pair{10, 10}, std::pair{4000, 1000}}) {
    add("network_to_vector", m2(r, c), [r = r, c = c] { return std::make_tuple(arma::mat(arma::reshape(uniform_vec(r * c, 6), r, c))); },
        [](const arma::mat& x) { return lumo::network_to_vector(x, true, false); });
    add("normalize_networks", m2(r, c), [r = r, c = c] { return std::make_tuple(unit_points(r, c)); },
        [](const arma::mat& m) { return lumo::normalize_networks(m); });
    add("scale_networks", m2(r, c), [r = r, c = c] { return std::make_tuple(unit_points(r, c)); },
        [](const arma::mat& m) { return lumo::scale_networks(m); });
  }
  for (int n : {10, 2000}) {
    add("network_to_vector (full=False)", m2(n, n), [n] { return std::make_tuple(unit_points(n, n)); },
        [](const arma::mat& x) { return lumo::network_to_vector(x, false, false); });
  }

  // modeling
  for (auto [r, c] : {std::pair{20, 2}, std::pair{4000, 1000}}) {
    add("center_points", m2(r, c), [r = r, c = c] { return std::make_tuple(unit_points(r, c)); },
        [](const arma::mat& m) { return lumo::center_points(m); });
  }
  for (auto [r, c] : {std::pair{20, 2}, std::pair{4000, 1000}}) {
    add("mean_ci", m2(r, c), [r = r, c = c] { return std::make_tuple(unit_points(r, c)); },
        [](const arma::mat& m) { return lumo::mean_ci(m, 0.95); });
  }
  for (auto [r, c] : {std::pair{20, 2}, std::pair{4000, 1000}}) {
    add("outlier_ci", m2(r, c), [r = r, c = c] { return std::make_tuple(unit_points(r, c)); },
        [](const arma::mat& m) { return lumo::outlier_ci(m, 1.5); });
  }
  for (auto [r, c] : {std::pair{20, 2}, std::pair{4000, 100}}) {
    add("group_stats", "2×(" + m2(r, c) + ")",
        [r = r, c = c] { return std::make_tuple(unit_points(r, c, 7), unit_points(r, c, 8, 0.1)); },
        [](const arma::mat& a, const arma::mat& b) { return lumo::group_stats(a, b); });
  }

  // door
  for (auto [r, c] : {std::pair{30, 10}, std::pair{4000, 1000}}) {
    add("lookback_block (lookback_size=20)", m2(r, c),
        [r = r, c = c] { return std::make_tuple(counts_block(r, c), std::vector<int>{}); },
        [](const arma::mat& b, const std::vector<int>& seg) {
          return lumo::lookback_block(b, 20, false, false, seg);
        });
  }
  for (auto [r, c] : {std::pair{30, 10}, std::pair{4000, 1000}}) {
    add("ema_block (alpha=0.1)", m2(r, c),
        [r = r, c = c] { return std::make_tuple(counts_block(r, c), std::vector<int>{}); },
        [](const arma::mat& b, const std::vector<int>& seg) { return lumo::ema_block(b, 0.1, seg); });
  }

  // trajectory
  for (int n : {12, 4000}) {
    add("fit_poly (max_degree=3)", "n=" + std::to_string(n),
        [n] { return std::make_tuple(walk(n, 9).first, arma::linspace<arma::vec>(0.0, 1.0, n)); },
        [](const arma::mat& p, const arma::vec& t) {
          return lumo::fit_poly_loocv2d(p, t, 3, 0, "loocv", "orthogonal");
        });
  }
  for (int n : {3, 1000000}) {
    auto curve = [n] {
      return std::make_tuple(poly_coeffs(4, 10), poly_coeffs(4, 11), arma::linspace<arma::vec>(0.0, 1.0, n));
    };
    add("eval_curve (cubic)", "n=" + std::to_string(n), curve,
        [](const arma::vec& cx, const arma::vec& cy, const arma::vec& t) { return lumo::eval_curve(cx, cy, t); });
    add("eval_derivatives (cubic)", "n=" + std::to_string(n), curve,
        [](const arma::vec& cx, const arma::vec& cy, const arma::vec& t) {
          return lumo::curve_derivatives(cx, cy, t);
        });
  }
  for (int m : {4, 512}) {
    auto curves = [m] {
      return std::make_tuple(poly_coeffs(m, 12), poly_coeffs(m, 13), poly_coeffs(m, 14), poly_coeffs(m, 15));
    };
    add("integrated_distance", std::to_string(m) + " coeffs", curves,
        [](const arma::vec& a, const arma::vec& b, const arma::vec& c, const arma::vec& d) {
          return lumo::integrated_distance(a, b, c, d, 0.0, 1.0);
        });
    add("lagged_distance (lag=0.2)", std::to_string(m) + " coeffs", curves,
        [](const arma::vec& a, const arma::vec& b, const arma::vec& c, const arma::vec& d) {
          return lumo::lagged_distance(a, b, c, d, 0.2);
        });
  }
  for (int n : {20, 2000}) {
    auto pair = [n] {
      auto [pa, ta] = walk(n, 20);
      auto [pb, tb] = walk(n, 21);
      return std::make_tuple(pa, pb, ta, tb);
    };
    add("signed_turn_lag (delta=3)", "n=" + std::to_string(n), pair,
        [](const arma::mat& pa, const arma::mat& pb, const arma::vec& ta, const arma::vec& tb) {
          return lumo::signed_turn_lag(pa, pb, ta, tb, 3);
        });
    add("sweep_signed_turn_lags (max_lag=15)", "n=" + std::to_string(n), pair,
        [](const arma::mat& pa, const arma::mat& pb, const arma::vec& ta, const arma::vec& tb) {
          return lumo::sweep_signed_turn_lags(pa, pb, ta, tb, 15);
        });
  }
  for (int n : {10, 2000}) {
    add("dist_dist_correlation", "n=" + std::to_string(n),
        [n] { return std::make_tuple(unit_points(n, 2, 22), unit_points(n, 2, 23)); },
        [](const arma::mat& x, const arma::mat& y) { return lumo::dist_dist_correlation(x, y); });
  }

  // nesting
  add("nesting_candidates (2% coded)", m2(50, 10), [] { return std::make_tuple(code_matrix(50, 10, 0.2)); },
      [](const arma::mat& c) { return lumo::nesting_candidates(c, 0.95, 5); });
  add("nesting_candidates (2% coded)", m2(4000, 1000),
      [] { return std::make_tuple(code_matrix(4000, 1000, 0.02)); },
      [](const arma::mat& c) { return lumo::nesting_candidates(c, 0.95, 5); });
}

}  // namespace

int main(int argc, char** argv) {
  // glibc raises its mmap and trim thresholds once it frees a large mapped
  // block, and a Python process that has handled one large array stays in
  // that state. A fresh process is not: every block above 128 KiB would be
  // mapped and faulted in afresh on each call (some 300 faults per fit_poly
  // call at n = 4000), a cost the Python side never pays. Set the thresholds
  // to that steady state, so the difference to Python is the boundary alone.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
