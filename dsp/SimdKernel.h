#pragma once

// Marks a hot loop to be built three times, for AVX-512, for AVX2 and for the
// baseline, with the version picked at load time on the processor it runs
// on. All do the same operations in the same order (the layers are built
// without FMA contraction), so they round identically. GCC only;
// ThreadSanitizer cannot load the load-time resolvers.
#if defined(__GNUC__) && ! defined(__clang__) && defined(__x86_64__) && ! defined(__SANITIZE_THREAD__) \
    && ! defined(__SANITIZE_ADDRESS__)
#define LARIMO_SIMD_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define LARIMO_SIMD_KERNEL
#endif

// Vectors of doubles that the compiler keeps in registers (a lane each; two
// registers for four without AVX). Arithmetic on them is lane by lane, in the
// order written, so each lane rounds as the scalar expression would.
typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
