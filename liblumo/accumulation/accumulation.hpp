// liblumo — accumulation of coded lines into unit networks.
//
// Coded data are lines in file order. Each line belongs to a conversation and
// to a unit (both dense ids ≥ 0) and carries a presence flag per code
// (nonzero = present). Lines of different conversations may be interleaved;
// a conversation's own lines keep their file order.
//
// Moving-window model: the window of a line is the line itself and the
// `window − 1` lines before it in its own conversation (window = 0: every
// earlier line of the conversation). A line adds 1 to connection (r, c),
// r < c, when one of the two codes is present on the line and the other is
// present on the line or anywhere in its window — at most 1 per connection
// and line. A unit's network is the sum over the unit's lines, in the
// connection order of adjacency.hpp: (0,1), (0,2), (1,2), (0,3), …
#pragma once

#include <armadillo>
#include <cstdint>

namespace lumo {

// Unit networks under the moving-window model.
//
// presence:     codes × lines, a column per line (the memory of a C-ordered
//               lines × codes array, read in place); nonzero = present.
// conversation: one id ≥ 0 per line; state is kept for max id + 1
//               conversations, so ids should be dense.
// unit:         one id per line, 0 ≤ id < n_units.
// n_units:      ≥ 0; units without lines get a zero network.
// window:       ≥ 0 lines, 0 = the whole conversation so far.
//
// Returns n_connections × n_units, column u the network of unit u (so its
// memory is the C-ordered n_units × n_connections array), whole counts as
// doubles. Work is O(lines × codes) plus one step per added count, whatever
// the window; memory O(conversations × codes + units × connections).
//
// Throws std::invalid_argument, checked before any work, naming the
// argument: "window_networks: n_units must be >= 0", "window_networks: window
// must be >= 0 (0 = the whole conversation)", "window_networks: conversation
// must hold one id per line (got 5 for 6 lines)" (likewise unit),
// "window_networks: conversation ids must be >= 0 (line 3 has -1)" (likewise
// unit) and "window_networks: unit id 7 on line 3 is not below n_units = 5".
// A connection count beyond 32 bits throws std::overflow_error.
arma::mat window_networks(const arma::Mat<std::uint8_t>& presence,
                          const arma::Col<std::int64_t>& conversation,
                          const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                          std::int64_t window);

// The same with code values instead of flags: values is codes × lines (the
// memory of a C-ordered lines × codes float64 array), a code present where
// its value is > 0 (zero, negative values and NaN are absent).
arma::mat window_networks(const arma::mat& values, const arma::Col<std::int64_t>& conversation,
                          const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                          std::int64_t window);

// Directed unit networks under the moving-window model. For each line, the
// codes present on it are its responses and the codes present on it or
// anywhere in its window are its ground; the line adds 1 to the directed
// connection r → c for every ground code r and every response code c, each
// pair at most once per line (so r → r counts a line that carries r, and two
// codes on one line connect both ways). A unit's network is the sum over the
// unit's lines.
//
// Arguments as for window_networks. Returns codes² × n_units, column u the
// network of unit u in the flat order of a whole network (position r + c·n
// holds the weight of r → c, n = codes; the order network_to_vector(full)
// gives and fold_directed_network reads). Work is O(lines × codes) plus one
// step per added count, whatever the window; memory O(conversations × codes
// + units × codes²).
//
// Throws the std::invalid_argument of window_networks, its messages starting
// "directed_window_networks: ", and std::overflow_error when codes² does not
// fit 32 bits (more than 46340 codes).
arma::mat directed_window_networks(const arma::Mat<std::uint8_t>& presence,
                                   const arma::Col<std::int64_t>& conversation,
                                   const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                                   std::int64_t window);

// The same with code values (> 0 = present), as for window_networks.
arma::mat directed_window_networks(const arma::mat& values,
                                   const arma::Col<std::int64_t>& conversation,
                                   const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                                   std::int64_t window);

}  // namespace lumo
