// Memory for Armadillo containers, included before <armadillo> in every
// translation unit that links liblumo (a forced include set by the CMake
// target), so all of them allocate the same way.
//
// Blocks of 8 MiB and more are 2 MiB-aligned and ask the kernel for
// transparent huge pages: a fresh 32 MB matrix otherwise costs some 8,000
// page faults, which take longer than the pass that fills it. Every block
// comes from the C allocator and is released with free().
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>

namespace lumo::memory {

inline void* acquire(std::size_t bytes) noexcept {
  constexpr std::size_t kHugePage = std::size_t(1) << 21;
  if (bytes >= 4 * kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
    return p;
  }
  // Armadillo's own choice: 32-byte alignment from 1 KiB on, else 16.
  void* p = nullptr;
  const std::size_t alignment = bytes >= 1024 ? 32 : 16;
  return ::posix_memalign(&p, alignment, bytes == 0 ? 1 : bytes) == 0 ? p : nullptr;
}

inline void release(void* p) noexcept { std::free(p); }

}  // namespace lumo::memory

#ifndef ARMA_ALIEN_MEM_ALLOC_FUNCTION
#define ARMA_ALIEN_MEM_ALLOC_FUNCTION ::lumo::memory::acquire
#define ARMA_ALIEN_MEM_FREE_FUNCTION ::lumo::memory::release
#endif
