// Large blocks released after this thread's block cache is gone — by objects
// of static storage destroyed at exit — must go back to the C allocator, not
// into the destroyed cache (which once freed its blocks a second time).
// Passes when the process exits cleanly.
#include "liblumo/normalization/normalization.hpp"

namespace {

// Destroyed after main's thread-local cache: 1.6 MB, a cacheable size.
arma::mat survivor(200000, 1, arma::fill::ones);

}  // namespace

int main() {
  // Fill every slot of the cache with released blocks of assorted sizes.
  for (int round = 0; round < 3; ++round) {
    for (arma::uword rows = 150000; rows < 150000 + 12 * 20000; rows += 20000) {
      arma::mat m(rows, 1, arma::fill::ones);
      m = lumo::normalize_networks(m);
    }
  }
  return survivor.n_elem == 200000 ? 0 : 1;
}
