// The frame's colour at an observed point, as the precise sampling of a
// marker's picture reads it.
#pragma once

#include <cstdint>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "base/path.h"
#include "camera/camera_param.h"

namespace frame_colour {

// Bilinear BGR at an observed point; false off the frame. Inlined: it runs
// for every sample of the matched score.
inline __attribute__((always_inline)) bool colourAt(const uint8_t* frame, double x, double y,
                                                    double out[3])
{
    const int w = arFrameWidth, h = arFrameHeight;
    if (!(x >= 0.0 && y >= 0.0 && x < w - 1 && y < h - 1)) return false;
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const double fx = x - x0, fy = y - y0;
    const uint8_t* p = frame + (static_cast<long>(y0) * w + x0) * 4;
    const uint8_t* q = p + static_cast<long>(w) * 4;
    for (int c = 0; c < 3; c++) {
        const double top = p[c] + (p[c + 4] - p[c]) * fx;
        const double bottom = q[c] + (q[c + 4] - q[c]) * fx;
        out[c] = top + (bottom - top) * fy;
    }
    return true;
}

#if defined(__x86_64__) || defined(__i386__)
// A pixel's four bytes in 32-bit lanes.
__attribute__((target("avx2"))) inline __m128i pixelLanes(const uint8_t* at)
{
    int32_t bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes));
}

// colourAt with the three channels of a point in the lanes of one vector:
// the same operations in the same order, so the same bits.
__attribute__((target("avx2"))) inline void coloursAtAvx2(const uint8_t* frame, int n,
                                                          const double* x, const double* y,
                                                          double (*out)[3], bool* ok)
{
    const int w = arFrameWidth, h = arFrameHeight;
    const long row = static_cast<long>(w) * 4;
    for (int i = 0; i < n; i++) {
        ok[i] = x[i] >= 0.0 && y[i] >= 0.0 && x[i] < w - 1 && y[i] < h - 1;
        if (!ok[i]) continue;
        const int x0 = static_cast<int>(x[i]), y0 = static_cast<int>(y[i]);
        const __m256d fx = _mm256_set1_pd(x[i] - x0), fy = _mm256_set1_pd(y[i] - y0);
        const uint8_t* p = frame + (static_cast<long>(y0) * w + x0) * 4;
        const __m128i p0 = pixelLanes(p), p1 = pixelLanes(p + 4), q0 = pixelLanes(p + row),
                      q1 = pixelLanes(p + row + 4);
        const __m256d top = _mm256_add_pd(
            _mm256_cvtepi32_pd(p0), _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_sub_epi32(p1, p0)), fx));
        const __m256d bottom = _mm256_add_pd(
            _mm256_cvtepi32_pd(q0), _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_sub_epi32(q1, q0)), fx));
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, _mm256_add_pd(top, _mm256_mul_pd(_mm256_sub_pd(bottom, top), fy)));
        out[i][0] = lanes[0], out[i][1] = lanes[1], out[i][2] = lanes[2];
    }
}
#endif

// colourAt for n points: ok[i] whether point i is on the frame.
inline void coloursAt(const uint8_t* frame, int n, const double* x, const double* y,
                      double (*out)[3], bool* ok)
{
#if defined(__x86_64__) || defined(__i386__)
    if (arPathGet() == AR_PATH_AVX2) return coloursAtAvx2(frame, n, x, y, out, ok);
#endif
    for (int i = 0; i < n; i++) ok[i] = colourAt(frame, x[i], y[i], out[i]);
}

}  // namespace frame_colour
