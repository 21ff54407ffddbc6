// Loops built for wider vector units as well as for the baseline.
//
// On x86-64 with GCC or Clang a function marked LUMO_AVX2_CLONES is compiled
// for AVX2 and for the baseline (LUMO_AVX512_CLONES: AVX-512 too), and the
// build the processor supports is picked when the library loads (an ifunc).
// The wider builds make the same IEEE operations in the same order — no fused
// multiply-add (the library builds with -ffp-contract=off) and no reordered
// sums — so every build gives the same bits.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__APPLE__)
#define LUMO_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#define LUMO_AVX512_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define LUMO_AVX2_CLONES
#define LUMO_AVX512_CLONES
#endif
