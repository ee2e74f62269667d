// SPDX-License-Identifier: MIT
// Loops worth a second compilation for AVX2: the loader picks the version
// the processor runs best, so that one binary runs on every x86-64 and uses
// AVX2 where there is one. Elsewhere the one version is the usual one.
#pragma once

#if defined(__x86_64__) && defined(__ELF__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
#define AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define AVX2_CLONES
#endif
