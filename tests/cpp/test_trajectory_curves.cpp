/*
 * Checks the library's polynomial time bases and its Gram-Schmidt QR against stored R results,
 * closed-form values and algebraic identities. Reference data flows from a JSON file through the
 * recursive reader into a tree of nodes, then into Armadillo vectors that max_abs_diff compares
 * with the library's output. A basis call fills alpha and norm2, and prediction takes both back,
 * so the fit has to come before the prediction. Error tests compare whole message texts, which
 * makes the wording part of the tested behaviour.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "liblumo/trajectory/trajectory.hpp"

namespace {

// Compared in full by expect_invalid_argument, so a change to the library's wording, even to the
// final full stop, has to be made here too.
const char* const kDegreeMessage =
    "orthogonal polynomial degree must be less than number of unique time points.";

// ---------------------------------------------------------------- R fixture
// A small JSON reader, enough for tests/fixtures/poly_r.json (objects, arrays,
// strings without escapes, numbers).
struct Json {
  std::map<std::string, Json> object;
  std::vector<Json> array;
  std::string text;
  double number = 0.0;

  // at() throws std::out_of_range for a missing key, so a misspelt or absent fixture field stops
  // the test instead of comparing against zeros.
  const Json& operator[](const std::string& key) const { return object.at(key); }
  arma::vec vec() const {
    arma::vec v(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) v[i] = array[i].number;
    return v;
  }
};

// Recursive descent over one string with a single cursor. Each value() call starts at any leading
// whitespace and leaves pos_ just past the value it read, which is what lets the object and array
// loops call it again for the next element.
class JsonReader {
 public:
  explicit JsonReader(std::string s) : s_(std::move(s)) {}
  Json value() {
    skip();
    Json j;
    if (s_[pos_] == '{') {
      ++pos_;
      // The comma operator runs skip() before every test of the closing brace, so whitespace after
      // a comma or in an empty object is consumed first. If the text ends early, the character
      // read is the terminating null, and the nested value() call ends in an exception from
      // std::stod rather than an endless loop.
      while (skip(), s_[pos_] != '}') {
        // A key is read as an ordinary string value, so only its text member is used.
        const std::string key = value().text;
        skip();
        ++pos_;  // ':'
        j.object[key] = value();
        skip();
        if (s_[pos_] == ',') ++pos_;
      }
      ++pos_;
    } else if (s_[pos_] == '[') {
      ++pos_;
      while (skip(), s_[pos_] != ']') {
        j.array.push_back(value());
        skip();
        if (s_[pos_] == ',') ++pos_;
      }
      ++pos_;
    } else if (s_[pos_] == '"') {
      // For the text "ab" with its opening quote at position 0, end is 3, substr(1, 2) yields ab,
      // and the cursor moves to 4, past the closing quote.
      const std::size_t end = s_.find('"', pos_ + 1);
      j.text = s_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
    } else {
      std::size_t used = 0;
      // std::stod stops at the first character that cannot belong to the number and reports the
      // length in used: "1.5, 2" gives 1.5 and advances by 3. The 40-character window avoids
      // copying the rest of the text for each number, so a number must fit within it. Words such
      // as true or null make stod throw.
      j.number = std::stod(s_.substr(pos_, 40), &used);
      pos_ += used;
    }
    return j;
  }

 private:
  // The cast matters because std::isspace is undefined for negative char values, which bytes above
  // 127 may have.
  void skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  std::string s_;
  std::size_t pos_ = 0;
};

// Finds the fixture from the source path given to the compiler: /x/tests/cpp/a.cpp loses two
// components and becomes /x/tests. With an absolute path the working directory does not matter;
// the path must use forward slashes.
Json load_poly_fixture() {
  std::string path = __FILE__;
  path = path.substr(0, path.rfind('/'));   // tests/cpp
  path = path.substr(0, path.rfind('/'));   // tests
  std::ifstream in(path + "/fixtures/poly_r.json");
  if (!in) throw std::runtime_error("cannot open " + path + "/fixtures/poly_r.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return JsonReader(ss.str()).value();
}

// Returns the largest elementwise gap. Different shapes yield infinity, so the caller's tolerance
// check fails as well and the subtraction, which Armadillo would reject, is never reached. Empty
// matrices of equal shape count as equal, since max() has no value for them. The shape checks are
// EXPECT_EQ because ASSERT_EQ cannot be used in a function that returns a value.
double max_abs_diff(const arma::mat& a, const arma::mat& b) {
  EXPECT_EQ(a.n_rows, b.n_rows);
  EXPECT_EQ(a.n_cols, b.n_cols);
  if (a.n_rows != b.n_rows || a.n_cols != b.n_cols) return INFINITY;
  return a.n_elem == 0 ? 0.0 : arma::abs(a - b).max();
}

// Only std::invalid_argument is caught. Another exception type escapes to the test framework and
// fails the test there, and a normal return is recorded as a failure.
template <typename F>
void expect_invalid_argument(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// ---------------------------------------------------------------- basis

TEST(PolyBasis, MatchesRPolyOnFixtureTimeVectors) {
  const Json fixture = load_poly_fixture();
  for (const Json& c : fixture["cases"].array) {
    const std::string name = c["name"].text;
    const int d = static_cast<int>(c["degree"].number);
    const arma::vec t = c["t"].vec();
    // Holds d columns, without the constant one, because poly_orthogonal_basis leaves that column
    // out; poly_design_matrix adds it.
    arma::mat columns(t.n_elem, d);
    for (int j = 0; j < d; ++j) columns.col(j) = c["columns"].array[j].vec();

    arma::vec alpha, norm2;
    const arma::mat B = lumo::poly_orthogonal_basis(t, d, alpha, norm2);
    // Our columns come from the recurrence in t − alpha, R's from the QR of the
    // centred powers: with t near 1e6 the subtraction costs about 1e6·eps.
    const double tol = name == "large_shift" ? 1e-10 : 1e-12;
    EXPECT_LE(max_abs_diff(B, columns), tol) << name;
    // The tolerance scales with the largest centre: for alpha near 1e6 it allows about 1e-6. The
    // centres can be negative, hence abs here; norm2 holds sums of squares and needs none.
    EXPECT_LE(max_abs_diff(alpha, c["alpha"].vec()), 1e-12 * arma::abs(alpha).max()) << name;
    EXPECT_LE(max_abs_diff(norm2, c["norm2"].vec()), 1e-12 * arma::max(norm2)) << name;
  }
}

TEST(PolyBasis, SmallCasesGiveClosedFormValues) {
  const double r2 = std::sqrt(2.0), r10 = std::sqrt(10.0), r14 = std::sqrt(14.0);
  {
    // The centre is the mean, 0.5, and the squared residuals sum to 0.25 + 0 + 0.25 = 0.5, the
    // last entry of norm2 after 1 and the point count 3. Dividing t - 0.5 by sqrt(0.5) gives
    // -1/r2, 0, 1/r2, which as a polynomial is -1/r2 + r2·t, the second column of T.
    const arma::vec t = {0.0, 0.5, 1.0};
    arma::vec alpha, norm2;
    arma::mat T;
    const arma::mat X = lumo::poly_design_matrix(t, 1, "orthogonal", alpha, norm2, T);
    EXPECT_LE(max_abs_diff(X, arma::mat{{1, -1 / r2}, {1, 0}, {1, 1 / r2}}), 1e-12);
    EXPECT_LE(max_abs_diff(alpha, arma::vec{0.5}), 1e-12);
    EXPECT_LE(max_abs_diff(norm2, arma::vec{1, 3, 0.5}), 1e-12);
    EXPECT_LE(max_abs_diff(T, arma::mat{{1, -1 / r2}, {0, r2}}), 1e-12);
  }
  {
    // The second-degree polynomial is (t - 2)² - 2 = t² - 4t + 2, with values 2, -1, -2, -1, 2 and
    // squared norm 14. Its coefficients 2, -4, 1 over r14 form the last column of T, lowest power
    // first.
    const arma::vec t = {0, 1, 2, 3, 4};
    arma::vec alpha, norm2;
    arma::mat T;
    const arma::mat X = lumo::poly_design_matrix(t, 2, "orthogonal", alpha, norm2, T);
    const arma::mat expected = arma::join_rows(
        arma::ones(5), arma::vec{-2, -1, 0, 1, 2} / r10, arma::vec{2, -1, -2, -1, 2} / r14);
    EXPECT_LE(max_abs_diff(X, expected), 1e-12);
    EXPECT_LE(max_abs_diff(alpha, arma::vec{2, 2}), 1e-12);
    EXPECT_LE(max_abs_diff(norm2, arma::vec{1, 5, 10, 14}), 1e-12);
    const arma::mat T_expected = {{1, -2 / r10, 2 / r14}, {0, 1 / r10, -4 / r14}, {0, 0, 1 / r14}};
    EXPECT_LE(max_abs_diff(T, T_expected), 1e-12);
  }
}

TEST(PolyBasis, OrthonormalAndUnchangedByShiftOfTime) {
  // The times are deliberately unsorted, since the basis must not depend on row order. Adding 250
  // should move only the centres in alpha.
  const arma::vec t = {0.3, 2.9, 1.1, 0.0, 4.4, 3.3, 1.7, 2.2, 0.9};
  const int d = 4;
  arma::vec alpha, norm2, alpha_s, norm2_s;
  const arma::mat B = lumo::poly_orthogonal_basis(t, d, alpha, norm2);
  const arma::mat Bs = lumo::poly_orthogonal_basis(t + 250.0, d, alpha_s, norm2_s);
  EXPECT_LE(max_abs_diff(Bs, B), 1e-10);
  EXPECT_LE(max_abs_diff(alpha_s, alpha + 250.0), 1e-10);
  EXPECT_LE(max_abs_diff(norm2_s, norm2), 1e-9);
  EXPECT_LE(max_abs_diff(B.t() * B, arma::eye(d, d)), 1e-12);
  EXPECT_LE(arma::abs(arma::sum(B, 0)).max(), 1e-12);  // orthogonal to the constant
  // Predicting at the fitted points reproduces the basis; elsewhere it
  // extrapolates the same polynomials.
  EXPECT_LE(max_abs_diff(lumo::poly_orthogonal_predict(t, d, alpha, norm2), B), 0.0);
}

TEST(PolyBasis, DesignTimesCoefficientsEqualsPowerMatrixTimesConvertedCoefficients) {
  const arma::vec t = {-1.5, 0.2, 0.7, 1.9, 2.4, 3.0, 3.1};
  const arma::vec beta = {0.4, -1.3, 2.2, 0.7, -0.25};
  for (const char* basis : {"orthogonal", "raw"}) {
    for (int d = 0; d <= 4; ++d) {
      arma::vec alpha, norm2;
      arma::mat T;
      const arma::mat X = lumo::poly_design_matrix(t, d, basis, alpha, norm2, T);
      const arma::vec b = beta.head(d + 1);
      const arma::mat V = lumo::poly_raw_basis(t, d);
      ASSERT_EQ(X.n_cols, static_cast<arma::uword>(d + 1));
      // T turns coefficients for the design columns into coefficients for plain powers of t, so
      // both products are the same fitted curve. Degree 0 is included, where T is 1×1.
      EXPECT_LE(max_abs_diff(X * b, V * (T * b)), 1e-12) << basis << " d=" << d;
      // The polynomial of degree j uses no power above j, so everything below the diagonal is
      // zero.
      EXPECT_TRUE(T.is_trimatu()) << basis << " d=" << d;
    }
  }
}

TEST(PolyBasis, RawBasisIsThePowerMatrixWithIdentityConversion) {
  const arma::vec t = {2.0, -1.0, 0.5, 2.0};
  // Starts with stale values so that the emptiness checks below show the raw branch clearing both
  // outputs.
  arma::vec alpha = {7.0}, norm2 = {7.0};
  arma::mat T;
  const arma::mat X = lumo::poly_design_matrix(t, 2, "raw", alpha, norm2, T);
  EXPECT_LE(max_abs_diff(X, arma::join_rows(arma::ones(4), t, t % t)), 0.0);
  EXPECT_TRUE(alpha.is_empty());
  EXPECT_TRUE(norm2.is_empty());
  EXPECT_LE(max_abs_diff(T, arma::eye(3, 3)), 0.0);
}

TEST(PolyBasis, DegreeUpToDistinctCountMinusOneIsAccepted) {
  // 3 distinct values over 10 points.
  const arma::vec t = {0, 1, 2, 0, 1, 2, 0, 1, 2, 2};
  arma::vec alpha, norm2;
  EXPECT_EQ(lumo::poly_orthogonal_basis(t, 2, alpha, norm2).n_cols, 2u);
  // The cubic t(t - 1)(t - 2) vanishes at all three distinct values, so a third column would add
  // nothing independent, however many rows repeat them.
  expect_invalid_argument([&] { lumo::poly_orthogonal_basis(t, 3, alpha, norm2); },
                          kDegreeMessage);
}

TEST(PolyBasis, RankTestIsAbsoluteSoCloselySpacedPointsLimitTheDegree) {
  // Five distinct values 1e-4 apart: the cubic residual column has norm about
  // 3.8e-12 (> 1e-12), the quartic one about 2.9e-16.
  const arma::vec t = 1e-4 * arma::vec{0, 1, 2, 3, 4};
  arma::vec alpha, norm2;
  const arma::mat B = lumo::poly_orthogonal_basis(t, 3, alpha, norm2);
  // Looser than elsewhere because the cubic residual is so small that rounding takes a larger
  // share of it.
  EXPECT_LE(max_abs_diff(B.t() * B, arma::eye(3, 3)), 1e-6);
  expect_invalid_argument([&] { lumo::poly_orthogonal_basis(t, 4, alpha, norm2); },
                          kDegreeMessage);
  arma::vec a2, n2;
  arma::mat T;
  expect_invalid_argument([&] { lumo::poly_design_matrix(t, 4, "orthogonal", a2, n2, T); },
                          kDegreeMessage);
}

TEST(PolyBasis, NonPositiveDegreeGivesNoColumnsAndKeepsOutputs) {
  const arma::vec t = {0.0, 1.0, 3.0};
  // Marker values: a degree of zero or below must return a matrix with all rows and no columns,
  // and leave both vectors as they were.
  arma::vec alpha = {9.0}, norm2 = {9.0, 9.0};
  for (int d : {0, -2}) {
    const arma::mat B = lumo::poly_orthogonal_basis(t, d, alpha, norm2);
    EXPECT_EQ(B.n_rows, 3u);
    EXPECT_EQ(B.n_cols, 0u);
  }
  EXPECT_EQ(alpha[0], 9.0);
  EXPECT_EQ(norm2.n_elem, 2u);
  arma::mat T;
  const arma::mat X = lumo::poly_design_matrix(t, 0, "orthogonal", alpha, norm2, T);
  EXPECT_LE(max_abs_diff(X, arma::ones(3, 1)), 0.0);
  EXPECT_LE(max_abs_diff(T, arma::ones(1, 1)), 0.0);
}

TEST(PolyBasis, ErrorsNameTheirCause) {
  const arma::vec t = {0.0, 1.0, 2.0, 3.0};
  arma::vec alpha, norm2;
  arma::mat T;
  // The basis name is matched case-sensitively.
  expect_invalid_argument([&] { lumo::poly_design_matrix(t, 1, "Orthogonal", alpha, norm2, T); },
                          "basis must be 'orthogonal' or 'raw'.");
  expect_invalid_argument([&] { lumo::poly_design_matrix(t, 1, "", alpha, norm2, T); },
                          "basis must be 'orthogonal' or 'raw'.");
  expect_invalid_argument([&] { lumo::poly_design_matrix(t, -1, "raw", alpha, norm2, T); },
                          "poly_design_matrix: degree must be >= 0");
  // Unlike poly_orthogonal_basis, which returns no columns for a negative degree, the raw basis
  // rejects it.
  expect_invalid_argument([&] { lumo::poly_raw_basis(t, -1); },
                          "poly_raw_basis: degree must be >= 0");
  expect_invalid_argument([&] { lumo::poly_orthogonal_to_raw(-1, alpha, norm2); },
                          "poly_orthogonal_to_raw: degree must be >= 0");
  // Armadillo's own errors pass through unchanged.
  try {
    // The expected texts here belong to Armadillo, so a library upgrade that rewords them would
    // fail these checks.
    lumo::poly_orthogonal_basis(arma::vec{0.0, NAN, 1.0}, 1, alpha, norm2);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unique(): detected NaN");
  }
  try {
    lumo::poly_orthogonal_predict(t, 0, arma::vec{1.0}, arma::vec{1.0, 4.0});
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Mat::cols(): indices out of bounds or incorrectly used");
  }
  // Degree 3 needs more recurrence entries than the one in alpha and two in norm2.
  EXPECT_THROW(lumo::poly_orthogonal_predict(t, 3, arma::vec{1.0}, arma::vec{1.0, 4.0}),
               std::out_of_range);
}

// ---------------------------------------------------------------- QR

TEST(GramSchmidtQr, FactorsFullRankMatrices) {
  // A fixed seed keeps the random matrix the same from run to run.
  arma::arma_rng::set_seed(7);
  const arma::mat A = arma::randn(9, 4);
  arma::mat Q, R;
  ASSERT_TRUE(lumo::gram_schmidt_qr(A, Q, R));
  EXPECT_LE(max_abs_diff(Q * R, A), 1e-12);
  EXPECT_LE(max_abs_diff(Q.t() * Q, arma::eye(4, 4)), 1e-12);
  EXPECT_TRUE(R.is_trimatu());
  // Q and R are unique only once the signs are fixed; a positive diagonal fixes them.
  EXPECT_GT(R.diag().min(), 0.0);
}

TEST(GramSchmidtQr, ResidualNormNotAboveThresholdFailsTheRankTest) {
  struct Case { arma::mat A; bool ok; const char* what; };
  // The limit is strict: a residual norm of exactly 1e-12 fails while 2e-12 passes. In the
  // dependent case the second column is twice the first and leaves no residual. A NaN norm is not
  // above any limit, so it must fail too, which a test written as "norm <= limit" would miss.
  const Case cases[] = {
      {arma::mat{{1e-12, 0.0}}.t(), false, "norm exactly 1e-12"},
      {arma::mat{{2e-12, 0.0}}.t(), true, "norm 2e-12"},
      {arma::mat{{1.0, 2.0}, {2.0, 4.0}, {3.0, 6.0}}, false, "dependent columns"},
      {arma::mat{{1.0, NAN}, {2.0, 0.0}}, false, "NaN column"},
      {arma::mat(3, 0), true, "no columns"},
  };
  for (const Case& c : cases) {
    arma::mat Q, R;
    EXPECT_EQ(lumo::gram_schmidt_qr(c.A, Q, R), c.ok) << c.what;
  }
}

}  // namespace
