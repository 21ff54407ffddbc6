// liblumo from a program that gives Armadillo its own allocator: counting
// wrappers around malloc and free. Matrices cross the library boundary both
// ways: the program's matrices go in, and the library's results are freed
// (and regrown) by the program. Sound because the installed package leaves
// Armadillo's allocator to the program and every block on either side belongs
// to the C allocator.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace counting {

std::mutex lock;
std::set<void*> live;  // blocks this allocator handed out and has not freed
long acquired = 0;
long released_own = 0;
long released_foreign = 0;  // blocks another allocator (the library's) made

void* acquire(std::size_t bytes) {
  void* p = std::malloc(bytes);
  std::lock_guard<std::mutex> hold(lock);
  ++acquired;
  live.insert(p);
  return p;
}

void release(void* p) {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (live.erase(p) != 0) {
      ++released_own;
    } else {
      ++released_foreign;
    }
  }
  std::free(p);
}

}  // namespace counting

#define ARMA_ALIEN_MEM_ALLOC_FUNCTION counting::acquire
#define ARMA_ALIEN_MEM_FREE_FUNCTION counting::release

#include <liblumo/modeling/modeling.hpp>
#include <liblumo/normalization/normalization.hpp>
#include <liblumo/trajectory/trajectory.hpp>

namespace {

bool check(bool ok, const char* what) {
  if (!ok) std::printf("  failed: %s\n", what);
  return ok;
}

bool owned(const arma::mat& m) { return counting::live.count(const_cast<double*>(m.memptr())) != 0; }

}  // namespace

int main() {
  bool ok = true;
  long results = 0;  // library-made blocks the program has freed

  // 9.6 MB: the library makes its result on its huge-page path. Column j
  // alternates j - 1, j + 1, so every column mean is exactly j.
  {
    arma::mat big(1200, 1000);
    for (arma::uword j = 0; j < big.n_cols; ++j)
      for (arma::uword i = 0; i < big.n_rows; ++i) big(i, j) = double(j) + (i % 2 ? 1.0 : -1.0);
    ok &= check(owned(big), "the program's matrix comes from the program's allocator");
    arma::mat centred = lumo::center_points(big);
    ok &= check(centred.n_rows == 1200 && centred.n_cols == 1000 && centred(0, 999) == -1.0 &&
                    centred(1199, 0) == 1.0 && arma::accu(arma::abs(centred)) == 1200.0 * 1000.0,
                "center_points of the program's matrix");
    // Regrown by the program: the library's block goes to the program's free.
    centred.resize(1300, 1000);
    ++results;
    ok &= check(owned(centred) && centred(1199, 999) == 1.0, "a library result regrown");
  }

  // 2.4 MB results, the size the library's per-thread cache keeps, made and
  // freed many times over; each replaces the program's matrix it was made from.
  for (int round = 0; round < 12; ++round) {
    arma::mat units(150000 + 1000 * round, 2);
    for (arma::uword i = 0; i < units.n_rows; ++i) {
      units(i, 0) = 3.0 * double(i % 5 + 1);
      units(i, 1) = 4.0 * double(i % 5 + 1);
    }
    units = lumo::normalize_networks(units);
    ++results;
    ok &= check(units(units.n_rows - 1, 0) == 0.6 && units(0, 1) == 0.8 &&
                    arma::all(arma::vectorise(units.col(0)) == 0.6),
                "normalize_networks of the program's matrix");
  }

  // The program's vectors as outputs: the library shrinks them to a handful
  // of elements (held inside the vector object), releasing the program's
  // blocks itself.
  std::set<void*> given;
  {
    const arma::vec t = arma::regspace(0.0, 1999.0);
    arma::vec alpha(40), norm2(30);
    given = {alpha.memptr(), norm2.memptr()};
    const arma::mat basis = lumo::poly_orthogonal_basis(t, 3, alpha, norm2);
    const arma::mat gram = basis.t() * basis;
    ok &= check(basis.n_rows == 2000 && basis.n_cols == 3 && alpha.n_elem == 3 &&
                    norm2.n_elem == 5 && norm2(0) == 1.0 && norm2(1) == 2000.0 &&
                    arma::abs(gram - arma::eye(3, 3)).max() < 1e-12,
                "poly_orthogonal_basis into the program's vectors");
    ++results;
  }

  std::lock_guard<std::mutex> hold(counting::lock);
#if LUMO_CONSUMER_SHARED
  // The shared library keeps its own copy of Armadillo's code, allocator
  // included, and the program its own: the program's free saw exactly the
  // library's results, and of the program's blocks only those the library
  // replaced never came back. (A static library's copies of that code are
  // merged with the program's at link time, so there the two allocators mix
  // unpredictably; what holds is that neither side's blocks trouble the other.)
  ok &= check(counting::live == given, "the program's blocks freed by the program or the library");
  ok &= check(counting::released_foreign == results, "each library result freed by the program");
#endif
  std::printf("liblumo consumer with its own allocator: %s (%ld library results freed, %ld blocks "
              "of its own, %ld frees of others' blocks)\n",
              ok ? "ok" : "FAILED", results, counting::acquired, counting::released_foreign);
  return ok ? 0 : 1;
}
