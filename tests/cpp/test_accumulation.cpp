// window_networks and directed_window_networks against plain transcriptions
// of the moving-window model: for every line, walk back through its
// conversation to collect the window, then test every pair of codes.
#include <gtest/gtest.h>

#include <armadillo>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "liblumo/accumulation/accumulation.hpp"

namespace {

using Table = std::vector<std::vector<int>>;  // lines × codes
using Ids = arma::Col<std::int64_t>;
using Presence = arma::Mat<std::uint8_t>;  // codes × lines

// Turns the table on its side: each line of text becomes a column, the layout the library calls
// take. Every row of the table must hold at least n_codes entries. Counts up to 255 survive the
// cast; 256 would wrap to 0 and read as absent.
Presence presence_of(const Table& lines, std::size_t n_codes) {
  Presence p(n_codes, lines.size(), arma::fill::zeros);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t y = 0; y < n_codes; ++y) p(y, i) = static_cast<std::uint8_t>(lines[i][y]);
  }
  return p;
}

// The definition, step by step: connections × units.
arma::mat oracle(const Presence& p, const Ids& conversation, const Ids& unit, std::int64_t n_units,
                 std::int64_t window) {
  const arma::uword n_codes = p.n_rows;
  // One row per unordered pair, n(n - 1)/2: three codes give 3. With no codes the bracket
  // subtracts 0, so the unsigned count does not wrap and the result has no rows.
  arma::mat out(n_codes * (n_codes - (n_codes > 0)) / 2, n_units, arma::fill::zeros);
  for (arma::uword i = 0; i < p.n_cols; ++i) {
    std::vector<arma::uword> lines;  // the window: line i and earlier lines of its conversation
    // The index is signed so that the walk can end by passing below 0; an unsigned one would wrap
    // round and stay >= 0.
    for (arma::sword j = i; j >= 0; --j) {
      if (conversation(j) != conversation(i)) continue;
      if (window != 0 && static_cast<std::int64_t>(lines.size()) == window) break;
      lines.push_back(j);
    }
    auto in_window = [&](arma::uword code) {
      for (arma::uword j : lines) {
        if (p(code, j) != 0) return true;
      }
      return false;
    };
    // k counts pairs column by column: (0,1), (0,2), (1,2), (0,3) and so on, so pair (r, c) lands
    // on row c(c - 1)/2 + r. The loops must keep this nesting to agree with the library's
    // connection order.
    arma::uword k = 0;
    for (arma::uword c = 1; c < n_codes; ++c) {
      for (arma::uword r = 0; r < c; ++r, ++k) {
        const bool on_r = p(r, i) != 0, on_c = p(c, i) != 0;
        // One code of the pair must be on line i itself; the other may be anywhere in the window,
        // which includes line i. The two directions are joined by "or", so a line adds at most 1
        // to a pair even when both hold.
        if ((on_r && in_window(c)) || (on_c && in_window(r))) out(k, unit(i)) += 1.0;
      }
    }
  }
  return out;
}

// One hand-made input. `lines`, `conversation` and `unit` run in parallel, one entry per line, and
// unit ids must lie below n_units because the oracle uses them as column numbers.
struct Case {
  std::string name;
  Table lines;
  std::vector<std::int64_t> conversation, unit;
  std::int64_t n_units, window;
  std::vector<double> expected;  // by hand, connections of unit 0; empty: oracle only
};

const std::vector<Case> kCases = {
    {"window 1 is co-occurrence within the line", {{1, 1, 0}, {0, 0, 1}}, {0, 0}, {0, 0}, 1, 1, {1, 0, 0}},
    {"window 2 reaches the previous line", {{1, 1, 0}, {0, 0, 1}}, {0, 0}, {0, 0}, 1, 2, {1, 1, 1}},
    {"interleaved lines of another conversation do not count",
     {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 1, 0}, {0, 0, 0}, 1, 2, {0, 1, 0}},
    {"window stops at the conversation's first line",
     {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 1, 1}, {0, 0, 0, 0}, 1, 3, {0, 0, 1}},
    {"window 0 is the whole conversation",
     {{1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 1, 0}}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 1, 0, {1, 0, 0}},
    {"window 4 has forgotten the fifth line back",
     {{1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 1, 0}}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 1, 4, {0, 0, 0}},
    {"counts above 1 are presence", {{3, 255, 0}, {0, 0, 7}}, {0, 0}, {0, 0}, 1, 2, {1, 1, 1}},
    {"a connection counts at most once per line", {{1, 1}, {1, 1}, {1, 1}}, {0, 0, 0}, {0, 0, 0}, 1, 0, {3}},
    {"codes only in the window connect nothing", {{1, 1, 0}, {0, 0, 0}}, {0, 0}, {0, 0}, 1, 2, {1, 0, 0}},
    {"lines go to their units; a unit without lines stays zero",
     {{1, 1, 0}, {0, 1, 1}, {1, 0, 1}, {1, 1, 1}}, {2, 2, 0, 2}, {3, 0, 3, 0}, 5, 2, {}},
};

TEST(WindowNetworks, TableOfCasesMatchesTheDefinition) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Presence p = presence_of(c.lines, c.lines.front().size());
    const Ids conversation(c.conversation), unit(c.unit);
    const arma::mat got = lumo::window_networks(p, conversation, unit, c.n_units, c.window);
    const arma::mat want = oracle(p, conversation, unit, c.n_units, c.window);
    // Sizes are asserted first, so a wrong shape ends the test with both sizes printed before any
    // values are compared or column 0 is read.
    ASSERT_EQ(arma::size(got), arma::size(want));
    // The tolerance can be 0 because the entries are small whole-number counts, which doubles hold
    // exactly.
    EXPECT_TRUE(arma::approx_equal(got, want, "absdiff", 0.0)) << got << want;
    // The hand values guard against the oracle and the library sharing one mistake. They cover
    // unit 0 only, so the case with several units leaves them empty and relies on the oracle.
    if (!c.expected.empty()) {
      EXPECT_TRUE(arma::approx_equal(got.col(0), arma::vec(c.expected), "absdiff", 0.0)) << got;
    }
  }
}

// Random lines: interleaved conversations, sparse codes with counts.
struct Random {
  Presence presence;
  Ids conversation, unit;
};

// Builds a repeatable data set from the seed. Conversation ids fall in 0 to n_conversations - 1
// and unit ids in 0 to n_units - 1, drawn independently for each line, so conversations interleave
// and one conversation can span several units.
Random random_lines(std::uint64_t seed, arma::uword n_lines, arma::uword n_codes,
                    std::int64_t n_conversations, std::int64_t n_units, double density) {
  std::mt19937_64 gen(seed);
  std::bernoulli_distribution present(density);
  std::uniform_int_distribution<int> count(1, 4);
  std::uniform_int_distribution<std::int64_t> conv(0, n_conversations - 1), who(0, n_units - 1);
  Random r{Presence(n_codes, n_lines, arma::fill::zeros), Ids(n_lines), Ids(n_lines)};
  for (arma::uword i = 0; i < n_lines; ++i) {
    for (arma::uword y = 0; y < n_codes; ++y) {
      // A count is drawn only for a code that is present, so the number of draws per line varies.
      // Changing the density or the order of the draws therefore changes every later line for the
      // same seed.
      if (present(gen)) r.presence(y, i) = static_cast<std::uint8_t>(count(gen));
    }
    r.conversation(i) = conv(gen);
    r.unit(i) = who(gen);
  }
  return r;
}

TEST(WindowNetworks, RandomLinesMatchTheDefinitionOnBothPaths) {
  // 64 codes: the last bit of the masks; 70: the general path.
  for (const arma::uword n_codes : {2u, 5u, 12u, 64u, 70u}) {
    for (const std::int64_t window : {0, 1, 2, 3, 7}) {
      for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("codes " + std::to_string(n_codes) + ", window " + std::to_string(window) +
                     ", seed " + std::to_string(seed));
        // At density 0.3 a code turns up somewhere in seven lines about 92% of the time, at 0.08
        // about 44%. The lower value keeps many pairs of the larger code sets unconnected, so
        // wrongly added connections can still show.
        const double density = n_codes > 12 ? 0.08 : 0.3;
        const Random r = random_lines(seed, 60, n_codes, 4, 3, density);
        EXPECT_TRUE(arma::approx_equal(
            lumo::window_networks(r.presence, r.conversation, r.unit, 3, window),
            oracle(r.presence, r.conversation, r.unit, 3, window), "absdiff", 0.0));
      }
    }
  }
}

TEST(WindowNetworks, GeneralPathAgreesWithTheMaskPath) {
  // Twelve codes alone (masks) and as the first twelve of 80 (lists): pair
  // positions do not depend on the code count, so the first 66 connections
  // agree and the rest stay zero.
  const Random r = random_lines(42, 400, 12, 7, 5, 0.3);
  Presence wide(80, r.presence.n_cols, arma::fill::zeros);
  // Row ranges include both ends, so 0 to 11 is twelve codes; codes 12 to 79 stay absent from
  // every line.
  wide.rows(0, 11) = r.presence;
  for (const std::int64_t window : {0, 1, 4}) {
    SCOPED_TRACE("window " + std::to_string(window));
    const arma::mat narrow = lumo::window_networks(r.presence, r.conversation, r.unit, 5, window);
    const arma::mat general = lumo::window_networks(wide, r.conversation, r.unit, 5, window);
    ASSERT_EQ(general.n_rows, 80u * 79u / 2u);
    // The last pair of twelve codes is (10, 11), at row 11 · 10 / 2 + 10 = 65. Row 66 is the first
    // pair with code 12, which no line carries, so everything from there on must be zero.
    EXPECT_TRUE(arma::approx_equal(general.rows(0, 65), narrow, "absdiff", 0.0));
    EXPECT_EQ(arma::accu(general.rows(66, general.n_rows - 1)), 0.0);
    // Without this check the two comparisons above would also pass if both calls returned nothing
    // but zeros.
    EXPECT_GT(arma::accu(narrow), 0.0);
  }
}

TEST(WindowNetworks, CodeValuesAboveZeroAreTheFlags) {
  // Present flags become values 0.5, 1, 2, …; absent ones 0, -1 or NaN.
  const Random r = random_lines(9, 200, 12, 5, 4, 0.3);
  // Counts 1 to 4 become 0.5 to 2. The 0.5 matters: converting it to an integer would give 0 and
  // lose a code that is present.
  arma::mat values = 0.5 * arma::conv_to<arma::mat>::from(r.presence);
  for (arma::uword k = 0; k < values.n_elem; ++k) {
    // Absent entries are split by position: k % 3 of 0 keeps 0, 1 becomes -1, 2 becomes NaN. Only
    // a test for "greater than 0" treats all three as absent; "not equal to 0" would take -1 and
    // NaN for codes.
    if (values(k) == 0.0 && k % 3 == 1) values(k) = -1.0;
    if (values(k) == 0.0 && k % 3 == 2) values(k) = std::numeric_limits<double>::quiet_NaN();
  }
  for (const std::int64_t window : {0, 1, 3}) {
    EXPECT_TRUE(arma::approx_equal(
        lumo::window_networks(values, r.conversation, r.unit, 4, window),
        lumo::window_networks(r.presence, r.conversation, r.unit, 4, window), "absdiff", 0.0));
  }
  // The same values again as the first twelve of 70 codes, too many for a 64-bit mask, so the
  // general path has to read the flags in the same way.
  Presence wide(70, r.presence.n_cols, arma::fill::zeros);
  wide.rows(0, 11) = r.presence;
  arma::mat wide_values(70, values.n_cols, arma::fill::zeros);
  wide_values.rows(0, 11) = values;
  EXPECT_TRUE(arma::approx_equal(lumo::window_networks(wide_values, r.conversation, r.unit, 4, 2),
                                 lumo::window_networks(wide, r.conversation, r.unit, 4, 2), "absdiff", 0.0));
}

TEST(WindowNetworks, EmptyInputsGiveZeroNetworksOfTheRightShape) {
  struct Shape {
    arma::uword codes, lines;
    std::int64_t n_units;
    arma::uword connections;
  };
  // The last number is the pair count, n(n - 1)/2: 70 codes give 70 · 69 / 2 = 2415, one code or
  // none gives 0. The shape must hold even with no lines or no units; the last entry has lines,
  // but none of them carries a code.
  for (const Shape& s : {Shape{3, 0, 2, 3}, Shape{0, 0, 2, 0}, Shape{0, 4, 2, 0}, Shape{1, 4, 2, 0},
                         Shape{3, 0, 0, 3}, Shape{70, 0, 1, 2415}, Shape{4, 3, 1, 6}}) {
    SCOPED_TRACE(std::to_string(s.codes) + " codes, " + std::to_string(s.lines) + " lines");
    const Presence p(s.codes, s.lines, arma::fill::zeros);
    // One vector of zeros serves as both conversation and unit ids. Unit 0 is valid wherever there
    // are lines, and the shape with no units has no lines either.
    const Ids zeros(s.lines, arma::fill::zeros);
    const arma::mat got = lumo::window_networks(p, zeros, zeros, s.n_units, 2);
    EXPECT_EQ(arma::size(got), arma::size(s.connections, s.n_units));
    EXPECT_EQ(arma::accu(got), 0.0);
  }
}

TEST(WindowNetworks, BadArgumentsNameTheArgument) {
  const Presence p = presence_of({{1, 1}, {0, 1}, {1, 0}}, 2);
  const Ids ok = {0, 0, 1};
  struct Bad {
    Ids conversation, unit;
    std::int64_t n_units, window;
    std::string message;
  };
  // Each row spoils one argument and keeps the others valid, so the message can come from that
  // check alone. Lines are numbered from 0 in the messages. The last row sits on the boundary:
  // with n_units = 2 the valid unit ids are 0 and 1, so 2 is the first one refused.
  const std::vector<Bad> bad = {
      {ok, ok, -1, 2, "window_networks: n_units must be >= 0"},
      {ok, ok, 2, -1, "window_networks: window must be >= 0 (0 = the whole conversation)"},
      {Ids{0, 0}, ok, 2, 2, "window_networks: conversation must hold one id per line (got 2 for 3 lines)"},
      {ok, Ids{0, 0, 0, 0}, 2, 2, "window_networks: unit must hold one id per line (got 4 for 3 lines)"},
      {Ids{0, -3, 1}, ok, 2, 2, "window_networks: conversation ids must be >= 0 (line 1 has -3)"},
      {ok, Ids{0, 0, -1}, 2, 2, "window_networks: unit ids must be >= 0 (line 2 has -1)"},
      {ok, Ids{0, 2, 1}, 2, 2, "window_networks: unit id 2 on line 1 is not below n_units = 2"},
  };
  for (const Bad& b : bad) {
    try {
      (void)lumo::window_networks(p, b.conversation, b.unit, b.n_units, b.window);
      // Records the failure without leaving the loop, so the remaining rows still run. An
      // exception of another type is not caught here and fails the whole test.
      ADD_FAILURE() << "no exception; expected " << b.message;
    } catch (const std::invalid_argument& e) {
      // The whole text is compared, so rewording a message in the library means changing the table
      // too.
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
}

// The directed definition, step by step: codes² × units, r + c·n holding r → c.
arma::mat directed_oracle(const Presence& p, const Ids& conversation, const Ids& unit,
                          std::int64_t n_units, std::int64_t window) {
  const arma::uword n = p.n_rows;
  arma::mat out(n * n, n_units, arma::fill::zeros);
  for (arma::uword i = 0; i < p.n_cols; ++i) {
    std::vector<arma::uword> lines;
    for (arma::sword j = i; j >= 0; --j) {
      if (conversation(j) != conversation(i)) continue;
      if (window != 0 && static_cast<std::int64_t>(lines.size()) == window) break;
      lines.push_back(j);
    }
    for (arma::uword c = 0; c < n; ++c) {
      // Only codes on line i itself can be responses; earlier lines supply ground and nothing
      // else. This is what gives a connection its direction.
      if (p(c, i) == 0) continue;  // c is no response of line i
      for (arma::uword r = 0; r < n; ++r) {
        bool ground = false;
        // The window includes line i, so a response is always in its own ground and r = c counts
        // as a self-connection. `ground` is a yes or no, so a code on several window lines still
        // adds 1.
        for (arma::uword j : lines) ground = ground || p(r, j) != 0;
        if (ground) out(r + c * n, unit(i)) += 1.0;
      }
    }
  }
  return out;
}

TEST(DirectedWindowNetworks, HandCountedCases) {
  // Codes A, B, C; columns r + 3c: A→A, B→A, C→A, A→B, B→B, C→B, A→C, B→C, C→C.
  struct Hand {
    std::string name;
    Table lines;
    std::vector<std::int64_t> conversation;
    std::int64_t window;
    std::vector<double> expected;
  };
  const std::vector<Hand> cases = {
      {"window 1: both directions of a line's pair and the self-connections",
       {{1, 1, 0}, {0, 0, 1}}, {0, 0}, 1, {1, 1, 0, 1, 1, 0, 0, 0, 1}},
      {"the earlier line is ground only", {{1, 0, 0}, {0, 1, 0}}, {0, 0}, 2,
       {1, 0, 0, 1, 1, 0, 0, 0, 0}},
      {"another conversation's line in between is no ground", {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
       {0, 1, 0}, 2, {1, 0, 0, 1, 1, 0, 0, 0, 1}},
      {"a pair counts once per line however the ground holds it",
       {{2, 0, 0}, {1, 0, 0}, {1, 3, 0}}, {0, 0, 0}, 0, {3, 1, 0, 1, 1, 0, 0, 0, 0}},
  };
  for (const Hand& h : cases) {
    SCOPED_TRACE(h.name);
    const Presence p = presence_of(h.lines, 3);
    const Ids conversation(h.conversation), unit(h.lines.size(), arma::fill::zeros);
    const arma::mat got = lumo::directed_window_networks(p, conversation, unit, 1, h.window);
    EXPECT_TRUE(arma::approx_equal(got.col(0), arma::vec(h.expected), "absdiff", 0.0)) << got;
    EXPECT_TRUE(arma::approx_equal(got, directed_oracle(p, conversation, unit, 1, h.window),
                                   "absdiff", 0.0));
  }
}

TEST(DirectedWindowNetworks, RandomLinesMatchTheDefinitionOnBothPaths) {
  for (const arma::uword n_codes : {2u, 5u, 12u, 64u, 70u}) {
    for (const std::int64_t window : {0, 1, 3, 7}) {
      for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("codes " + std::to_string(n_codes) + ", window " + std::to_string(window) +
                     ", seed " + std::to_string(seed));
        const double density = n_codes > 12 ? 0.08 : 0.3;
        const Random r = random_lines(seed, 60, n_codes, 4, 3, density);
        const arma::mat want = directed_oracle(r.presence, r.conversation, r.unit, 3, window);
        EXPECT_TRUE(arma::approx_equal(
            lumo::directed_window_networks(r.presence, r.conversation, r.unit, 3, window), want,
            "absdiff", 0.0));
        // Halved counts are still above 0 wherever a code is present, so the overload for real
        // values must give the same networks as the counts.
        const arma::mat values = 0.5 * arma::conv_to<arma::mat>::from(r.presence);
        EXPECT_TRUE(arma::approx_equal(
            lumo::directed_window_networks(values, r.conversation, r.unit, 3, window), want,
            "absdiff", 0.0));
      }
    }
  }
}

TEST(DirectedWindowNetworks, BothDirectionsAddUpToTheUndirectedNetworkPlusTheLinePairs) {
  // r → c + c → r counts a line once for each of r, c that is a response with
  // the other in its ground: the undirected network counts it once, and a
  // line carrying both is counted a second time, as window 1 counts it.
  for (const arma::uword n_codes : {6u, 70u}) {
    const Random r = random_lines(5, 300, n_codes, 6, 4, n_codes > 12 ? 0.08 : 0.3);
    // Window 1 sees only the line itself, so this counts, for each pair and unit, the lines that
    // carry both codes.
    const arma::mat within = lumo::window_networks(r.presence, r.conversation, r.unit, 4, 1);
    for (const std::int64_t window : {0, 1, 4}) {
      SCOPED_TRACE("codes " + std::to_string(n_codes) + ", window " + std::to_string(window));
      const arma::mat directed =
          lumo::directed_window_networks(r.presence, r.conversation, r.unit, 4, window);
      const arma::mat undirected =
          lumo::window_networks(r.presence, r.conversation, r.unit, 4, window);
      arma::uword k = 0;
      for (arma::uword c = 1; c < n_codes; ++c) {
        for (arma::uword a = 0; a < c; ++a, ++k) {
          // The two directions of a pair lie in mirrored cells, a + c·n and c + a·n. A line with
          // both codes adds 1 to each, matching 1 undirected plus 1 within. A line with only c,
          // and a earlier in its window, adds 1 to a→c alone, matching 1 plus 0.
          const arma::rowvec both = directed.row(a + c * n_codes) + directed.row(c + a * n_codes);
          // An assertion stops at the first pair that differs; 70 codes would otherwise report up
          // to 2415 failures per window.
          ASSERT_TRUE(arma::approx_equal(both, undirected.row(k) + within.row(k), "absdiff", 0.0))
              << "pair " << a << ", " << c;
        }
      }
      // r → r counts the lines that carry r, whatever the window.
      for (arma::uword y = 0; y < n_codes; ++y) {
        for (std::int64_t u = 0; u < 4; ++u) {
          // Multiplies two 0/1 masks over the lines, "carries code y" and "belongs to unit u", so
          // the sum is the number of lines with both.
          const double lines = arma::accu((r.presence.row(y).t() != 0) % (r.unit == u));
          ASSERT_EQ(directed(y + y * n_codes, u), lines);
        }
      }
    }
  }
}

TEST(DirectedWindowNetworks, EmptyInputsAndBadArguments) {
  for (const arma::uword n_codes : {0u, 1u, 3u, 70u}) {
    const Presence p(n_codes, 0, arma::fill::zeros);
    const arma::mat got = lumo::directed_window_networks(p, Ids(), Ids(), 2, 0);
    EXPECT_EQ(arma::size(got), arma::size(n_codes * n_codes, 2));
    EXPECT_EQ(arma::accu(got), 0.0);
  }
  const Presence p = presence_of({{1, 1}, {0, 1}, {1, 0}}, 2);
  const Ids ok = {0, 0, 1};
  try {
    (void)lumo::directed_window_networks(p, ok, Ids{0, 2, 1}, 2, 2);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The prefix must name the directed function, so a check shared with window_networks has to
    // report its actual caller.
    EXPECT_EQ(std::string(e.what()),
              "directed_window_networks: unit id 2 on line 1 is not below n_units = 2");
  }
  EXPECT_THROW((void)lumo::directed_window_networks(p, ok, ok, 2, -1), std::invalid_argument);
  // 46341² = 2147488281 is the first square above the 32-bit limit of 2147483647; 46340² still
  // fits. With no lines the input matrix holds no elements, so the test costs no memory.
  EXPECT_THROW((void)lumo::directed_window_networks(Presence(46341, 0), Ids(), Ids(), 1, 0),
               std::overflow_error);
}

}  // namespace
