// Memory for Armadillo containers (internal), included before <armadillo> in
// the library's own C++ translation units and in those of the targets built
// beside it (a forced include set in CMakeLists.txt), so all of them allocate
// the same way and the extension modules can hand these blocks to NumPy.
//
// It is not installed: a program built against the installed package keeps
// Armadillo's allocator, or its own. Matrices cross that boundary both ways,
// which is sound because every block made here comes from posix_memalign and
// can be released with free(), and release() takes any block of the C
// allocator (it sizes it with malloc_usable_size).
//
// Blocks of 8 MiB and more are 2 MiB-aligned and ask the kernel for
// transparent huge pages: a fresh 32 MB matrix otherwise costs some 8,000
// page faults, which take longer than the pass that fills it. Every block
// comes from the C allocator and can be released with free().
//
// Fresh memory must be cleared by the kernel before first use, which costs
// about as much as a pass over it; a call that copies its argument in, makes
// its result and copies that out would pay it three times, and the C
// allocator hands blocks of a few MiB back to the kernel on every free. So
// each thread keeps the last few blocks of 1 MiB or more it released (at most
// eight, 128 MiB in all) and hands them out again for requests of about the
// same size.
#pragma once

#include <malloc.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace lumo {
namespace memory {

namespace detail {

constexpr std::size_t kHugePage = std::size_t(1) << 21;
constexpr std::size_t kLargeBlock = 4 * kHugePage;
constexpr std::size_t kCachedFrom = std::size_t(1) << 20;
constexpr std::size_t kMaxCachedBytes = std::size_t(128) << 20;
constexpr int kCacheSlots = 8;

// A cached block of `have` bytes serves a request of `want` bytes.
inline bool fits(std::size_t have, std::size_t want) noexcept {
  return have >= want && have - want <= want / 4;
}

// False once this thread's cache is destroyed: blocks released later (by
// static objects destroyed at exit, say) go straight back to the C allocator.
// A plain flag, so it can still be read then.
inline bool& cache_open() noexcept {
  thread_local bool open = true;
  return open;
}

struct BlockCache {
  void* block[kCacheSlots] = {};
  std::size_t bytes[kCacheSlots] = {};
  std::size_t total = 0;
  ~BlockCache() {
    cache_open() = false;
    for (void* p : block) std::free(p);
  }
};

inline BlockCache& block_cache() noexcept {
  thread_local BlockCache cache;
  return cache;
}

}  // namespace detail

inline void* acquire(std::size_t bytes) noexcept {
  using namespace detail;
  const bool large = bytes >= kLargeBlock;
  const std::size_t want = large ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes;
  if (want >= kCachedFrom && cache_open()) {
    BlockCache& cache = block_cache();
    for (int i = 0; i < kCacheSlots; ++i) {
      const std::size_t have = cache.bytes[i];
      if (cache.block[i] != nullptr && fits(have, want) &&
          (!large || reinterpret_cast<std::uintptr_t>(cache.block[i]) % kHugePage == 0)) {
        void* p = cache.block[i];
        cache.block[i] = nullptr;
        cache.bytes[i] = 0;
        cache.total -= have;
        return p;
      }
    }
  }
  void* p = nullptr;
  if (large) {
    if (::posix_memalign(&p, kHugePage, want) != 0) return nullptr;
    ::madvise(p, want, MADV_HUGEPAGE);
    return p;
  }
  // Armadillo's own choice: 32-byte alignment from 1 KiB on, else 16.
  const std::size_t alignment = bytes >= 1024 ? 32 : 16;
  return ::posix_memalign(&p, alignment, bytes == 0 ? 1 : bytes) == 0 ? p : nullptr;
}

inline void release(void* p) noexcept {
  using namespace detail;
  if (p == nullptr) return;
  const std::size_t bytes = ::malloc_usable_size(p);
  if (bytes >= kCachedFrom && bytes <= kMaxCachedBytes && cache_open()) {
    BlockCache& cache = block_cache();
    // Make room: drop cached blocks, oldest slot first, until this one fits.
    for (int i = 0; i < kCacheSlots && cache.total + bytes > kMaxCachedBytes; ++i) {
      if (cache.block[i] == nullptr) continue;
      std::free(cache.block[i]);
      cache.total -= cache.bytes[i];
      cache.block[i] = nullptr;
      cache.bytes[i] = 0;
    }
    int slot = 0;
    while (slot < kCacheSlots && cache.block[slot] != nullptr) ++slot;
    if (slot == kCacheSlots) {  // all slots taken: replace the first
      slot = 0;
      std::free(cache.block[0]);
      cache.total -= cache.bytes[0];
    }
    if (cache.total + bytes <= kMaxCachedBytes) {
      cache.block[slot] = p;
      cache.bytes[slot] = bytes;
      cache.total += bytes;
      return;
    }
    cache.block[slot] = nullptr;
    cache.bytes[slot] = 0;
  }
  std::free(p);
}

// Hands this thread's kept blocks back to the C allocator (a caller that is done
// with large work and wants its memory back says so).
inline void release_cached() noexcept {
  using namespace detail;
  if (!cache_open()) return;
  BlockCache& cache = block_cache();
  for (int i = 0; i < kCacheSlots; ++i) {
    std::free(cache.block[i]);
    cache.block[i] = nullptr;
    cache.bytes[i] = 0;
  }
  cache.total = 0;
}

}  // namespace memory
}  // namespace lumo

// Another allocator here would split the library's objects between two ways
// of allocating; refuse it rather than yield to it.
#if defined(ARMA_ALIEN_MEM_ALLOC_FUNCTION) || defined(ARMA_ALIEN_MEM_FREE_FUNCTION)
#error "liblumo's own sources allocate Armadillo memory through lumo::memory only"
#endif
#define ARMA_ALIEN_MEM_ALLOC_FUNCTION ::lumo::memory::acquire
#define ARMA_ALIEN_MEM_FREE_FUNCTION ::lumo::memory::release
