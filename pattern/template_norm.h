// Blurred templates as the matched score compares them: mean removed, unit norm.
#pragma once

#include <cmath>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "base/path.h"

// sum + v[0] + v[1] + ... + v[n - 1], added in that order as a plain loop
// adds them, four a round: one dependent addition an element.
inline double sumInOrder(const double* v, int n, double sum = 0.0)
{
    int i = 0;
    for (; i + 4 <= n; i += 4) sum = sum + v[i] + v[i + 1] + v[i + 2] + v[i + 3];
    for (; i < n; i++) sum += v[i];
    return sum;
}

#if defined(__x86_64__) || defined(__i386__)
// centreToUnit's steps four elements at a time (the squares of floats are
// exact in doubles, their sum in the plain loop's order): the same bits.
// size is a multiple of 4, at most 768.
__attribute__((target("avx2"))) inline void centreToUnitAvx2(float* v, int size, double mean)
{
    double squared[768];
    const __m256d by = _mm256_set1_pd(mean);
    for (int e = 0; e < size; e += 4) {
        const __m128 centred =
            _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(v + e)), by));
        _mm_storeu_ps(v + e, centred);
        const __m256d wide = _mm256_cvtps_pd(centred);
        _mm256_storeu_pd(squared + e, _mm256_mul_pd(wide, wide));
    }
    const double squares = sumInOrder(squared, size);
    const __m256d norm = _mm256_set1_pd(squares > 0.0 ? std::sqrt(squares) : 1.0);
    for (int e = 0; e < size; e += 4)
        _mm_storeu_ps(v + e,
                      _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm_loadu_ps(v + e)), norm)));
}
#endif

// v minus mean, then scaled to unit length (left centred when it is flat).
inline void centreToUnit(float* v, int size, double mean)
{
#if defined(__x86_64__) || defined(__i386__)
    if (arPathGet() == AR_PATH_AVX2 && size % 4 == 0 && size <= 768)
        return centreToUnitAvx2(v, size, mean);
#endif
    double squares = 0.0;
    for (int e = 0; e < size; e++) {
        v[e] = static_cast<float>(v[e] - mean);
        squares += static_cast<double>(v[e]) * v[e];
    }
    const double norm = squares > 0.0 ? std::sqrt(squares) : 1.0;
    for (int e = 0; e < size; e++) v[e] = static_cast<float>(v[e] / norm);
}
