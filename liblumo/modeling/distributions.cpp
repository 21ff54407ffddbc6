// Normal, beta and Student t distribution functions on the C math library.
// The operation order below is the documented one: it fixes the result bits.
#include <cmath>

#include "liblumo/detail/numeric.hpp"
#include "liblumo/modeling/modeling.hpp"

namespace lumo {

namespace {

using detail::kInf;
using detail::kNaN;

// Acklam's break points between the tail and central rational approximations.
constexpr double kAcklamLow = 0.02425;
constexpr double kAcklamHigh = 0.97575;

// Acklam's coefficients: A/B central region, C/D tails.
constexpr double kA[6] = {-39.69683028665376, 220.9460984245205,  -275.9285104469687,
                          138.357751867269,   -30.66479806614716, 2.506628277459239};
constexpr double kB[5] = {-54.47609879822406, 161.5858368580409, -155.6989798598866,
                          66.80131188771972,  -13.28068155288572};
constexpr double kC[6] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                          -2.549732539343734,    4.374664141464968,   2.938163982698783};
constexpr double kD[4] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996,
                          3.754408661907416};

// Lentz's floor against division by zero: the smallest normal double divided
// by the machine epsilon, 2^-970.
constexpr double kFpMin = 1.0020841800044864e-292;
// Convergence tolerance of the continued fraction: the machine epsilon, 2^-52.
constexpr double kEps = 2.220446049250313e-16;
constexpr int kMaxBetaIterations = 200;

// ln Γ(x). std::lgamma also stores the sign of Γ(x) in the global `signgam`,
// a data race when several threads call it; the reentrant lgamma_r returns the
// sign through its argument instead and computes the same value.
double log_gamma(double x) {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

// Safeguards of the t quantile's Newton iteration: the starting x is kept
// inside (0, 1), a step counts as converged when relatively below 1e-13, and
// exp(g) is not trusted when g ≤ −700 (it would underflow towards 0).
constexpr double kStartMax = 0.999999999999;
constexpr double kStartMin = 1e-12;
constexpr double kNewtonTol = 1e-13;
constexpr double kMinLogDensity = -700.0;
constexpr int kMaxNewtonIterations = 100;

constexpr double kSqrt2 = 1.4142135623730951;

inline double central(double s) {
  return ((((kA[0] * s + kA[1]) * s + kA[2]) * s + kA[3]) * s + kA[4]) * s + kA[5];
}
inline double central_den(double s) {
  return ((((kB[0] * s + kB[1]) * s + kB[2]) * s + kB[3]) * s + kB[4]) * s + 1.0;
}
inline double tail(double q) {
  return ((((kC[0] * q + kC[1]) * q + kC[2]) * q + kC[3]) * q + kC[4]) * q + kC[5];
}
inline double tail_den(double q) {
  return (((kD[0] * q + kD[1]) * q + kD[2]) * q + kD[3]) * q + 1.0;
}

// Lentz keeps c and d away from zero; the floor is positive whatever the sign.
inline double floored(double v) { return std::fabs(v) < kFpMin ? kFpMin : v; }

}  // namespace

double normal_quantile(double p) {
  if (p < kAcklamLow) {
    const double q = std::sqrt(-2.0 * std::log(p));
    return tail(q) / tail_den(q);
  }
  if (p > kAcklamHigh) {
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    return -tail(q) / tail_den(q);
  }
  // Central region, also for NaN.
  const double r = p - 0.5;
  const double s = r * r;
  return central(s) * r / central_den(s);
}

double incomplete_beta_cf(double a, double b, double x) {
  const double qab = a + b;
  const double qap = a + 1.0;
  const double qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 / floored(1.0 - qab * x / qap);
  double h = d;
  for (int m = 1; m <= kMaxBetaIterations; ++m) {
    const double md = m;
    const double m2 = 2.0 * md;
    // Even step of the continued fraction.
    double aa = md * (b - md) * x / ((qam + m2) * (a + m2));
    d = 1.0 / floored(1.0 + aa * d);
    c = floored(1.0 + aa / c);
    h = h * (c * d);
    // Odd step.
    aa = -(a + md) * (qab + md) * x / ((a + m2) * (qap + m2));
    d = 1.0 / floored(1.0 + aa * d);
    c = floored(1.0 + aa / c);
    const double del = c * d;
    h = h * del;
    if (std::fabs(del - 1.0) <= kEps) break;
  }
  return h;
}

double incomplete_beta(double a, double b, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  const double bt = std::exp(log_gamma(a + b) - log_gamma(a) - log_gamma(b) +
                             a * std::log(x) + b * std::log(1.0 - x));
  // The fraction converges fast only below the mean-like split point; above
  // it use the symmetry I_x(a, b) = 1 − I_{1−x}(b, a).
  if (x < (a + 1.0) / (a + b + 2.0)) return bt * incomplete_beta_cf(a, b, x) / a;
  return 1.0 - bt * incomplete_beta_cf(b, a, 1.0 - x) / b;
}

double t_quantile(double p, double df) {
  if (p <= 0.0) return -kInf;
  if (p >= 1.0) return kInf;
  if (p == 0.5) return 0.0;
  if (df <= 0.0) return kInf;

  // Work on the upper half: c in (0.5, 1) and the two-sided tail α.
  const double c = p < 0.5 ? 1.0 - p : p;
  const double alpha = 2.0 * (1.0 - c);
  const double half_df = df / 2.0;

  // Start from the normal quantile with the first Cornish–Fisher correction.
  const double z = normal_quantile(c);
  const double z1 = z + (z * z * z + z) / (4.0 * df);
  double x = df / (z1 * z1 + df);
  if (x >= kStartMax) {
    x = kStartMax;
  } else if (x < kStartMin) {
    x = kStartMin;
  }

  // Solve I_x(df/2, 1/2) = α; the root stays bracketed by [lo, hi] and a
  // Newton step that leaves the bracket is replaced by bisection.
  double lo = 0.0, hi = 1.0;
  const double log_c = log_gamma(half_df + 0.5) - log_gamma(half_df) - log_gamma(0.5);
  for (int it = 0; it < kMaxNewtonIterations; ++it) {
    const double f = incomplete_beta(half_df, 0.5, x) - alpha;
    if (f < 0.0) {
      lo = x;
    } else {
      hi = x;
    }
    // log of dI_x(df/2, 1/2)/dx.
    const double g = log_c + (half_df - 1.0) * std::log(x) - 0.5 * std::log(1.0 - x);
    double u = (lo + hi) / 2.0;
    if (g > kMinLogDensity) {
      const double e = std::exp(g);
      if (e > 0.0) {
        const double newton = x - f / e;
        if (lo < newton && newton < hi) u = newton;
      }
    }
    if (std::fabs(u - x) < kNewtonTol * x) break;
    x = u;
  }

  const double t = std::sqrt((1.0 - x) * df / x);
  return p < 0.5 ? -t : t;
}

double t_two_tailed_pvalue(double t, double df) {
  if (!std::isfinite(t) || df <= 0.0) return kNaN;
  return incomplete_beta(df / 2.0, 0.5, df / (t * t + df));
}

double normal_two_sided_pvalue(double z) {
  const double p = std::erfc((z < 0.0 ? 0.0 : z) / kSqrt2);
  return p > 1.0 ? 1.0 : p;  // erfc(0) is 1; the cap only guards rounding
}

}  // namespace lumo
