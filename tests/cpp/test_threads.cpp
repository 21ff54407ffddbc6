// Every liblumo routine is a pure function of its arguments; the only shared
// state is the quadrature table, built once under the thread-safe
// initialization of a function-local static. Eight threads run every routine
// at the same time on shared read-only inputs, and each result must equal,
// bit for bit, the one computed on a single thread.
#include <gtest/gtest.h>

#include <armadillo>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "liblumo/accumulation/accumulation.hpp"
#include "liblumo/adjacency/adjacency.hpp"
#include "liblumo/door/door.hpp"
#include "liblumo/modeling/modeling.hpp"
#include "liblumo/nesting/nesting.hpp"
#include "liblumo/normalization/normalization.hpp"
#include "liblumo/trajectory/trajectory.hpp"

namespace {

// Each routine is run 8 × 8 = 64 times in the threaded test and compared with its reference each
// time.
constexpr int kThreads = 8;
constexpr int kRounds = 8;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A result flattened to bytes, so two results compare bit for bit (NaN
// payloads and the sign of zero included).
using Bytes = std::string;

// The other overloads all end here. The bytes are only compared within one process, so byte order
// and type sizes do not matter.
void put(Bytes& out, const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }
void put(Bytes& out, double x) { put(out, &x, sizeof x); }
// A std::size_t or other wide integer would be ambiguous between the double and int overloads, so
// such a value needs a cast before it is put.
void put(Bytes& out, int x) { put(out, &x, sizeof x); }
// The length goes first so that neighbouring strings cannot run together: "ab", "c" and "a", "bc"
// give different bytes.
void put(Bytes& out, const std::string& s) {
  put(out, static_cast<int>(s.size()));
  out += s;
}
void put(Bytes& out, const std::vector<std::string>& v) {
  put(out, static_cast<int>(v.size()));
  for (const auto& s : v) put(out, s);
}
// The dimensions go first, so a 2 × 3 and a 3 × 2 matrix with the same elements differ, and an
// empty 0 × 2 differs from 0 × 0.
template <typename T>
void put(Bytes& out, const arma::Mat<T>& m) {
  put(out, static_cast<int>(m.n_rows));
  put(out, static_cast<int>(m.n_cols));
  put(out, m.memptr(), m.n_elem * sizeof(T));
}
// The cast selects the matrix overload; without it the function would call itself forever.
template <typename T>
void put(Bytes& out, const arma::Col<T>& v) { put(out, static_cast<const arma::Mat<T>&>(v)); }
template <typename T>
void put(Bytes& out, const arma::Row<T>& v) { put(out, static_cast<const arma::Mat<T>&>(v)); }

// The fold over the comma operator appends the parts from left to right, so equal results always
// give the same byte sequence.
template <typename... Parts>
Bytes bytes(const Parts&... parts) {
  Bytes out;
  (put(out, parts), ...);
  return out;
}

// Runs a routine; an exception becomes its type and message, which must
// agree across threads as well.
Bytes outcome(const std::function<Bytes()>& routine) {
  // Catching here matters inside the worker threads, where an exception that leaves the thread
  // function ends the whole process. Only types derived from std::exception are caught.
  try {
    return routine();
  } catch (const std::exception& e) {
    // typeid on the reference gives the type that was thrown, not std::exception, so two
    // exceptions with the same text but different types still differ.
    return std::string("throws ") + typeid(e).name() + ": " + e.what();
  }
}

// The name serves the failure message; run calls the library and flattens whatever comes back.
struct Routine {
  std::string name;
  std::function<Bytes()> run;
};

// Shared read-only inputs: ordinary values, ties, zeros and non-finite values.
struct Inputs {
  arma::mat block;     // 40 × 12, with NaN, ±inf and zero rows
  arma::mat square;    // 12 × 12
  arma::vec values;    // 30 values
  arma::mat group1;    // 25 × 5, with ties
  arma::mat group2;    // 18 × 5
  arma::mat pts_a, pts_b;  // planar point sequences
  arma::mat track;         // 20 × 2 trajectory to fit
  // The repeated times hold ten entries but only three distinct values, which leaves a cubic fit
  // without a unique solution.
  arma::vec track_times, repeated_times;
  arma::mat codes;         // 50 lines × 9 codes, 0/1 flags, counts and non-finite values
  arma::vec times_a, times_b;
  // The coefficient vectors have four, three, two and five entries, so the distance routines have
  // to cope with curves of unequal degree.
  arma::vec coeffs_x, coeffs_y, coeffs_bx, coeffs_by, times;
  // Arguments of the scalar distribution functions, edges included.
  std::vector<double> probabilities, degrees_of_freedom;
  std::vector<std::string> names;
  std::vector<int> segment_ids;  // one per row of block, four segments

  Inputs() {
    // The seed must be set before the first draw. All random inputs come from this constructor,
    // and the order of the draws decides their values, so moving one changes those after it.
    arma::arma_rng::set_seed(11);
    // Rounding leaves multiples of 0.5 and therefore many ties: a draw of 0.3 becomes round(1.2) /
    // 2 = 0.5.
    block = arma::round(4.0 * arma::randn(40, 12)) / 2.0;
    block.row(3).zeros();
    block(5, 2) = kNaN;
    block(7, 0) = kInf;
    block(9, 4) = -kInf;
    // The square of 1e300 overflows a double, so this row exercises lengths and sums at the edge
    // of the range.
    block(11, 1) = 1e300;
    block(11, 6) = -1e300;
    square = arma::randn(12, 12);
    values = arma::randn(30);
    // Negative zero equals zero in a comparison but has other bytes, so a result that loses the
    // sign shows up.
    values(4) = -0.0;
    group1 = arma::round(3.0 * arma::randn(25, 5));
    group2 = arma::round(3.0 * arma::randn(18, 5)) + 1.0;
    pts_a = arma::randn(30, 2);
    pts_b = arma::randn(24, 2);
    times_a = arma::regspace(0.0, 29.0);
    // The 24 times run from 0 to 28.75 and so cover nearly the same span as the 30 times of the
    // first track, at another spacing.
    times_b = arma::regspace(0.0, 23.0) * 1.25;
    track_times = arma::linspace(0.0, 3.0, 20);
    // A smooth curve with a little noise, so that the fits have a shape to find but cannot match
    // it exactly.
    track = arma::join_horiz(arma::cos(track_times), arma::sin(2.0 * track_times)) +
            0.05 * arma::randn(20, 2);
    repeated_times = arma::vec{0.0, 0.0, 1.0, 1.0, 2.0, 2.0, 0.0, 1.0, 2.0, 1.0};
    codes = arma::conv_to<arma::mat>::from(arma::randu(50, 9) > 0.6);
    codes.col(4) = codes.col(1);      // duplicates
    // The product of two 0/1 columns is 1 only where both are 1, which places code 5 inside code 2
    // and inside code 3.
    codes.col(5) = codes.col(2) % codes.col(3);  // nested in 2 and 3
    codes(0, 6) = kNaN;
    codes(1, 6) = kInf;
    codes(2, 7) = 3.0;
    coeffs_x = {0.5, -1.0, 2.0, 0.25};
    coeffs_y = {1.0, 0.0, -3.0};
    coeffs_bx = {-0.5, 1.0};
    coeffs_by = {0.0, 0.5, 0.5, -1.0, 0.125};
    // Values outside 0 to 1 and NaN are included on purpose; what a routine returns for them must
    // also agree between threads.
    probabilities = {-1.0, 0.0, 1e-300, 0.025, 0.3, 0.5, 0.975, 0.999999, 1.0, kNaN};
    degrees_of_freedom = {-1.0, 0.0, 0.5, 3.0, 47.5, kInf, kNaN};
    times = arma::linspace(-0.5, 1.5, 41);
    for (int i = 0; i < 20; ++i) names.push_back("code " + std::to_string(i));
    // Rows 0–4 have id 7, rows 5–21 id -1, row 22 id 7 again and rows 23–39 id 0. The returning 7
    // makes a segment a run of equal ids, and row 22 is a segment of one row.
    for (int i = 0; i < 40; ++i) segment_ids.push_back(i < 5 ? 7 : i < 22 ? -1 : i < 23 ? 7 : 0);
  }
};

const Inputs& inputs() {
  // Built on the first call and kept until the program ends. Everyone gets the same object by
  // const reference, so the threads can read it without a lock.
  static const Inputs in;
  return in;
}

std::vector<Routine> routines() {
  // The lambdas capture this reference and outlive the function. That works because it refers to
  // the static object behind inputs(), not to a local.
  const Inputs& in = inputs();
  std::vector<Routine> r;
  // adjacency
  r.push_back({"choose_two", [] { return bytes(lumo::choose_two(4000), lumo::choose_two(-7)); }});
  r.push_back({"n_connections", [] { return bytes(lumo::n_connections(300, true)); }});
  r.push_back({"connection_indices", [] { return bytes(lumo::connection_indices(30, -1, true)); }});
  r.push_back({"connection_indices row", [] { return bytes(lumo::connection_indices(30, 1, false)); }});
  r.push_back({"connection_names", [&in] { return bytes(lumo::connection_names(in.names, false)); }});
  r.push_back({"code_connections", [&in] { return bytes(lumo::code_connections(in.values)); }});
  r.push_back({"fold_directed_network",
               [&in] { return bytes(lumo::fold_directed_network(arma::vectorise(in.square), true)); }});
  r.push_back({"fold_directed_network error",
               [] { return bytes(lumo::fold_directed_network(arma::vec{1.0}, false)); }});
  r.push_back({"network_to_vector",
               [&in] { return bytes(lumo::network_to_vector(in.square, false, false)); }});
  // The block is 40 × 12 and so not square. For the entries named "error", outcome() turns an
  // exception into bytes, and its type and message are compared like any other result.
  r.push_back({"network_to_vector error",
               [&in] { return bytes(lumo::network_to_vector(in.block, false, false)); }});
  // normalization
  r.push_back({"normalize_networks", [&in] { return bytes(lumo::normalize_networks(in.block)); }});
  r.push_back({"scale_networks", [&in] { return bytes(lumo::scale_networks(in.block)); }});
  // trajectory: evaluation
  // modeling: distribution functions, over a grid of arguments
  r.push_back({"distribution functions", [&in] {
                 Bytes out;
                 // Ten probabilities and seven degrees of freedom give 10 · 2 + 70 · 4 = 300
                 // results, all in one byte string.
                 for (double p : in.probabilities) {
                   put(out, lumo::normal_quantile(p));
                   put(out, lumo::normal_two_sided_pvalue(4.0 * p));
                   for (double df : in.degrees_of_freedom) {
                     put(out, lumo::t_quantile(p, df));
                     // Maps probabilities 0 to 1 onto t values -4 to 4, with 0.5 landing on 0, so
                     // both tails are visited.
                     put(out, lumo::t_two_tailed_pvalue(8.0 * p - 4.0, df));
                     put(out, lumo::incomplete_beta(df, 0.5, p));
                     put(out, lumo::incomplete_beta_cf(df, 2.0, p));
                   }
                 }
                 return out;
               }});
  // modeling: one group and two groups
  r.push_back({"quantile_type7", [&in] {
                 // arma::sort returns a sorted copy, which leaves the shared input untouched for
                 // the other threads.
                 const arma::vec sorted = arma::sort(in.values);
                 return bytes(lumo::quantile_type7(sorted, 0.25), lumo::quantile_type7(sorted, 0.9));
               }});
  r.push_back({"center_points", [&in] { return bytes(lumo::center_points(in.group1)); }});
  r.push_back({"center_points error", [] { return bytes(lumo::center_points(arma::mat(0, 3))); }});
  r.push_back({"mean_ci", [&in] { return bytes(lumo::mean_ci(in.block, 0.95)); }});
  r.push_back({"outlier_ci", [&in] { return bytes(lumo::outlier_ci(in.group1, 1.5)); }});
  r.push_back({"outlier_ci error", [&in] { return bytes(lumo::outlier_ci(in.block, 1.5)); }});
  r.push_back({"wilcoxon_rank_sum", [&in] {
                 const auto [u, p] = lumo::wilcoxon_rank_sum(in.group1.col(0), in.group2.col(0));
                 return bytes(u, p);
               }});
  r.push_back({"group_stats", [&in] {
                 const lumo::GroupStats g = lumo::group_stats(in.group1, in.group2);
                 return bytes(g.n1, g.n2, g.t, g.df, g.pvalue_t, g.cohens_d, g.means, g.sds, g.U,
                              g.pvalue_u, g.effect_r, g.medians);
               }});
  r.push_back({"group_stats error", [&in] {
                 // Three columns against five: the two groups no longer have the same dimensions.
                 const lumo::GroupStats g = lumo::group_stats(in.group1, in.group2.cols(0, 2));
                 return bytes(g.t);
               }});
  // trajectory: distances
  r.push_back({"integrated_distance", [&in] {
                 return bytes(lumo::integrated_distance(in.coeffs_x, in.coeffs_y, in.coeffs_bx,
                                                        in.coeffs_by, -0.5, 2.0));
               }});
  r.push_back({"lagged_distance", [&in] {
                 return bytes(lumo::lagged_distance(in.coeffs_x, in.coeffs_y, in.coeffs_bx,
                                                    in.coeffs_by, 0.3));
               }});
  r.push_back({"signed_turn_lag", [&in] {
                 const lumo::TurnLagResult t =
                     lumo::signed_turn_lag(in.pts_a, in.pts_b, in.times_a, in.times_b, 3);
                 return bytes(t.valid_count, t.mean_distance);
               }});
  r.push_back({"sweep_signed_turn_lags", [&in] {
                 const lumo::TurnLagSweep s =
                     lumo::sweep_signed_turn_lags(in.pts_a, in.pts_b, in.times_a, in.times_b, 6);
                 return bytes(s.best_lag, s.min_mean_distance, s.lags, s.mean_distances, s.valid_counts);
               }});
  r.push_back({"dist_dist_correlation", [&in] {
                 return bytes(lumo::dist_dist_correlation(in.group1, in.group1.cols(1, 3) * 2.0));
               }});
  // door
  r.push_back({"lookback_block", [&in] {
                 return bytes(lumo::lookback_block(in.block, 6, false, false, {}),
                              lumo::lookback_block(in.block, 4, true, true, in.segment_ids));
               }});
  r.push_back({"ema_block", [&in] {
                 return bytes(lumo::ema_block(in.block, 0.3, {}), lumo::ema_block(in.block, 0.05, in.segment_ids));
               }});
  // trajectory: bases, fits and curves
  r.push_back({"orthogonal basis", [&in] {
                 // These are filled by poly_design_matrix and read by the two calls below, so the
                 // design matrix has to come first. Being local, they give each thread its own
                 // outputs to write to.
                 arma::vec alpha, norm2;
                 arma::mat T;
                 const arma::mat X = lumo::poly_design_matrix(in.track_times, 4, "orthogonal", alpha, norm2, T);
                 return bytes(X, alpha, norm2, T,
                              lumo::poly_orthogonal_predict(in.times, 4, alpha, norm2),
                              lumo::poly_orthogonal_to_raw(4, alpha, norm2));
               }});
  r.push_back({"raw basis", [&in] { return bytes(lumo::poly_raw_basis(in.times, 5)); }});
  r.push_back({"orthogonal basis error", [&in] {
                 arma::vec alpha, norm2;
                 return bytes(lumo::poly_orthogonal_basis(in.repeated_times, 3, alpha, norm2));
               }});
  // Both bases and both criteria, in two fits.
  for (const auto& [criterion, basis] : {std::pair{"loocv", "orthogonal"}, std::pair{"aic", "raw"}}) {
    // The criterion and basis are captured by value because the loop variables are gone when the
    // routine runs. The copied pointers stay valid, as they point to string literals.
    r.push_back({std::string("fit_poly_loocv2d ") + criterion + " " + basis, [&in, criterion, basis] {
                   const lumo::PolyFitResult f =
                       lumo::fit_poly_loocv2d(in.track, in.track_times, 5, 0, criterion, basis);
                   return bytes(f.degree, f.coeffs_x, f.coeffs_y, f.basis, f.basis_alpha,
                                f.basis_norm2, f.cv_error, f.aic, f.t, f.fitted_points);
                 }});
  }
  r.push_back({"fit_poly_loocv2d singular raw", [&in] {
                 const arma::mat pts = in.track.rows(0, 9);
                 // At the times 0, 1 and 2 the cubic column equals 3t² - 2t, so the raw columns
                 // are linearly dependent. The result for such a singular fit must be the same in
                 // every thread.
                 const lumo::PolyFitResult f = lumo::fit_poly_loocv2d(pts, in.repeated_times, 3, 3, "loocv", "raw");
                 return bytes(f.degree, f.coeffs_x, f.coeffs_y, f.cv_error, f.aic, f.fitted_points);
               }});
  r.push_back({"fit_poly_loocv2d error", [&in] {
                 // Ten rows of the track, one for each of the ten repeated times.
                 const arma::mat pts = in.track.rows(0, 9);
                 const lumo::PolyFitResult f = lumo::fit_poly_loocv2d(pts, in.repeated_times, 3, 0, "loocv", "orthogonal");
                 return bytes(f.degree);
               }});
  r.push_back({"eval_curve", [&in] { return bytes(lumo::eval_curve(in.coeffs_x, in.coeffs_y, in.times)); }});
  r.push_back({"curve_derivatives", [&in] {
                 const lumo::CurveDerivatives d = lumo::curve_derivatives(in.coeffs_x, in.coeffs_y, in.times);
                 return bytes(d.t, d.vx, d.vy, d.speed, d.ax, d.ay, d.heading_rate, d.curvature);
               }});
  // nesting
  r.push_back({"nesting_candidates", [&in] {
                 const lumo::NestingCandidates c = lumo::nesting_candidates(in.codes, 0.6, 2);
                 return bytes(c.cooccurrence, c.pairs, c.containment, c.duplicates);
               }});
  // A threshold of 0 lies outside (0, 1], so this entry compares the exception.
  r.push_back({"nesting_candidates error", [&in] {
                 return bytes(lumo::nesting_candidates(in.codes, 0.0, 2).pairs);
               }});
  // accumulation: the coded lines as presence, in three interleaved conversations
  r.push_back({"window_networks", [&in] {
                 // Transposed to codes × lines. The test > 0 is false for NaN but true for
                 // positive infinity, so the infinite entry counts as present here; the last call
                 // below gets the untouched values instead.
                 const arma::Mat<std::uint8_t> presence =
                     arma::conv_to<arma::Mat<std::uint8_t>>::from(in.codes.t() > 0.0);
                 arma::Col<std::int64_t> conversation(in.codes.n_rows), unit(in.codes.n_rows);
                 for (arma::uword i = 0; i < in.codes.n_rows; ++i) {
                   conversation(i) = static_cast<std::int64_t>(i % 3);
                   unit(i) = static_cast<std::int64_t>(i % 4);
                 }
                 return bytes(lumo::window_networks(presence, conversation, unit, 4, 3),
                              lumo::window_networks(presence, conversation, unit, 4, 0),
                              lumo::window_networks(arma::mat(in.codes.t()), conversation, unit, 4, 2));
               }});
  r.push_back({"eval_poly and derivatives", [&in] {
                 Bytes out;
                 for (double t : in.times) {
                   put(out, lumo::eval_poly(in.coeffs_x, t));
                   put(out, lumo::eval_poly_deriv1(in.coeffs_x, t));
                   put(out, lumo::eval_poly_deriv2(in.coeffs_y, t));
                 }
                 return out;
               }});
  return r;
}

// Runs `body(thread index)` on kThreads threads released together.
void run_together(const std::function<void(int)>& body) {
  // Each thread counts itself off and then spins until the count is 0, so no body starts before
  // the last thread exists. Without this, early threads could finish before later ones begin and
  // nothing would overlap.
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    // The index is captured by value, since the loop goes on changing k. The rest can be captured
    // by reference because the function joins all threads before it returns.
    threads.emplace_back([&, k] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      body(k);
    });
  }
  // Joining also makes everything the threads wrote visible to the caller, which reads the results
  // without a lock.
  for (auto& t : threads) t.join();
}

TEST(Threads, EveryRoutineGivesTheSingleThreadedResultFromEightThreads) {
  const std::vector<Routine> all = routines();
  std::vector<Bytes> reference;
  // The references are computed here, before any thread starts. This also means that shared state
  // such as the quadrature table already exists when the threads run, so its first use needs a
  // test of its own.
  for (const auto& routine : all) reference.push_back(outcome(routine.run));

  // mismatches[k][i]: rounds in which thread k got another result for routine i.
  std::vector<std::vector<int>> mismatches(kThreads, std::vector<int>(all.size(), 0));
  run_together([&](int k) {
    for (int round = 0; round < kRounds; ++round) {
      // Each thread walks the routines from another starting point, so
      // different routines overlap as well as equal ones.
      for (std::size_t j = 0; j < all.size(); ++j) {
        // Thread 2, for example, starts at routine 6 and wraps around at the end, so each round
        // still runs every routine once.
        const std::size_t i = (j + static_cast<std::size_t>(k) * 3) % all.size();
        // Thread k writes only to its own row of the table, so the counters need no lock.
        if (outcome(all[i].run) != reference[i]) ++mismatches[k][i];
      }
    }
  });
  for (int k = 0; k < kThreads; ++k) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(mismatches[k][i], 0) << all[i].name << " on thread " << k;
    }
  }
}

// The quadrature table's first use: eight threads ask for it at once and
// evaluate distances with it. Run in a fresh process (a death test in the
// "threadsafe" style re-executes the binary), so no earlier test has built it.
void quadrature_first_use_from_eight_threads() {
  // Building the inputs first leaves the quadrature table as the only thing the threads race to
  // create; the Inputs constructor uses no library routine that could build it early.
  const Inputs& in = inputs();
  std::vector<const lumo::QuadratureRule*> tables(kThreads, nullptr);
  std::vector<Bytes> seen(kThreads);
  run_together([&](int k) {
    // Keeps the address as well as the contents: two tables with equal numbers would pass a
    // comparison of bytes but not one of pointers.
    tables[k] = &lumo::gauss_legendre_32();
    seen[k] = bytes(tables[k]->nodes, tables[k]->weights,
                    lumo::integrated_distance(in.coeffs_x, in.coeffs_y, in.coeffs_bx, in.coeffs_by,
                                              0.0, 1.0),
                    lumo::lagged_distance(in.coeffs_x, in.coeffs_y, in.coeffs_bx, in.coeffs_by, 0.1));
  });
  // Asked for only after the threads are done. Any earlier call from this thread would have built
  // the table and defeated the purpose.
  const lumo::QuadratureRule& rule = lumo::gauss_legendre_32();
  const Bytes reference = bytes(
      rule.nodes, rule.weights,
      lumo::integrated_distance(in.coeffs_x, in.coeffs_y, in.coeffs_bx, in.coeffs_by, 0.0, 1.0),
      lumo::lagged_distance(in.coeffs_x, in.coeffs_y, in.coeffs_bx, in.coeffs_by, 0.1));
  bool ok = rule.nodes.n_elem == 32 && rule.weights.n_elem == 32;
  for (int k = 0; k < kThreads; ++k) {
    if (tables[k] != &rule) {
      std::cerr << "thread " << k << " saw another table\n";
      ok = false;
    }
    if (seen[k] != reference) {
      std::cerr << "thread " << k << " got other bits\n";
      ok = false;
    }
  }
  // The parent process sees nothing but the exit code and the error output, so the checks are
  // gathered in ok instead of GoogleTest macros. Returning normally would count as a failed death
  // test.
  std::exit(ok ? 0 : 1);
}

TEST(ThreadsDeathTest, QuadratureTableFirstUsedByEightThreadsAtOnce) {
  // Must be set before EXPECT_EXIT, which reads the style when it starts the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(quadrature_first_use_from_eight_threads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
