#include "pattern/identify.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVIX_X86 1
#endif

#include "camera/camera_param.h"
#include "base/path.h"
#include "math/invert_block.h"
#include "math/matrix.h"
#include "pattern/table.h"

namespace {

// Pattern-square corners matching the candidate's corners 0..3.
constexpr double kSquare[4][2] = {{100.0, 100.0}, {110.0, 100.0}, {110.0, 110.0}, {100.0, 110.0}};

// Squared side length as an integer, saturated so that absurd coordinates
// cannot overflow the conversion.
long long squaredLength(double ax, double ay, double bx, double by)
{
    double d = (ax - bx) * (ax - bx) + (ay - by) * (ay - by);
    if (!(d < 1e15)) return 1000000000000000LL;
    return static_cast<long long>(d);
}

int sampleCount(long long squared)
{
    long long quarter = squared / 4;
    long long n = 16;
    if (arSettingsInForce().labelHalfMode != 1) {
        while (n < 64 && n * n < quarter) n *= 2;
    } else {
        while (n < 64 && 4 * n * n < quarter) n *= 2;
    }
    return static_cast<int>(n);
}

// Truncates a mapped coordinate toward zero; false when it lies far outside
// any frame (or is not a number), so it is never converted.
bool toPixel(double v, int* out)
{
    if (!(v > -1e9 && v < 1e9)) return false;
    *out = static_cast<int>(v);
    return true;
}

// The cell averages; `samples` per cell is a power of two, so the division
// is a shift. Returns `result`.
int toPicture(const int* sums, int samples, uint8_t* picture, int result)
{
    int shift = 0;
    while ((1 << shift) < samples) shift++;
    for (int e = 0; e < AR_PATTERN_COLOUR_SIZE; e++)
        picture[e] = static_cast<uint8_t>(static_cast<unsigned>(sums[e]) >> shift);
    return result;
}

// The sampling grid of a candidate: nx x ny samples, sx x sy of them a cell,
// in a frame of width x height (every other pixel in half mode).
struct SampleGrid {
    int nx, ny, sx, sy;
    int width, height;
    bool half;
    double columnX[64];  // sample abscissae, the same on every row
};

void gridFor(const double s[4][2], SampleGrid* grid)
{
    long long lx = squaredLength(s[0][0], s[0][1], s[1][0], s[1][1]);
    long long l2 = squaredLength(s[2][0], s[2][1], s[3][0], s[3][1]);
    if (l2 > lx) lx = l2;
    long long ly = squaredLength(s[1][0], s[1][1], s[2][0], s[2][1]);
    l2 = squaredLength(s[3][0], s[3][1], s[0][0], s[0][1]);
    if (l2 > ly) ly = l2;
    grid->nx = sampleCount(lx);
    grid->ny = sampleCount(ly);
    grid->sx = grid->nx / AR_PATTERN_SIDE;
    grid->sy = grid->ny / AR_PATTERN_SIDE;
    grid->width = arFrameWidth;
    grid->height = arFrameHeight;
    grid->half = arSettingsInForce().labelHalfMode == 1;
    for (int i = 0; i < grid->nx; i++) grid->columnX[i] = 102.5 + 5.0 * (i + 0.5) / grid->nx;
}

double rowOrdinate(int j, int ny) { return 102.5 + 5.0 * (j + 0.5) / ny; }

// The mapped points of row Y from sample i on.
void mapRow(const double m[3][3], double Y, const double* columnX, int i, int nx, double* rowW,
            double* rowX, double* rowY)
{
    for (; i < nx; i++) {
        const double X = columnX[i];
        rowW[i] = m[2][0] * X + m[2][1] * Y + 1.0;
        rowX[i] = (m[0][0] * X + m[0][1] * Y + m[0][2]) / rowW[i];
        rowY[i] = (m[1][0] * X + m[1][1] * Y + m[1][2]) / rowW[i];
    }
}

#ifdef QUORVIX_X86
// mapRow two samples at a time; returns the samples done. Same operations,
// same order as mapRow, so the same values.
__attribute__((target("sse2"))) int mapRowSse2(const double m[3][3], double Y,
                                               const double* columnX, int nx, double* rowW,
                                               double* rowX, double* rowY)
{
    const __m128d y2 = _mm_set1_pd(Y);
    const __m128d wY = _mm_mul_pd(_mm_set1_pd(m[2][1]), y2);
    const __m128d xY = _mm_mul_pd(_mm_set1_pd(m[0][1]), y2);
    const __m128d yY = _mm_mul_pd(_mm_set1_pd(m[1][1]), y2);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d wX = _mm_set1_pd(m[2][0]), xX = _mm_set1_pd(m[0][0]), yX = _mm_set1_pd(m[1][0]);
    const __m128d xC = _mm_set1_pd(m[0][2]), yC = _mm_set1_pd(m[1][2]);
    int i = 0;
    for (; i + 2 <= nx; i += 2) {
        const __m128d X = _mm_loadu_pd(columnX + i);
        const __m128d w = _mm_add_pd(_mm_add_pd(_mm_mul_pd(wX, X), wY), one);
        const __m128d px = _mm_add_pd(_mm_add_pd(_mm_mul_pd(xX, X), xY), xC);
        const __m128d py = _mm_add_pd(_mm_add_pd(_mm_mul_pd(yX, X), yY), yC);
        _mm_storeu_pd(rowW + i, w);
        _mm_storeu_pd(rowX + i, _mm_div_pd(px, w));
        _mm_storeu_pd(rowY + i, _mm_div_pd(py, w));
    }
    return i;
}
#endif

// Adds a row's mapped samples to its cells (rowCells), cell by cell. False
// at a sample with w = 0: the samples before it in its cell still count.
// A cell's samples are summed in registers, not in memory (integer sums:
// the order does not matter).
bool sumRow(const uint8_t* frame, const SampleGrid& grid, const double* rowW, const double* rowX,
            const double* rowY, int* rowCells)
{
    for (int cellIndex = 0; cellIndex < AR_PATTERN_SIDE; cellIndex++) {
        int blue = 0, green = 0, red = 0;
        bool complete = true;
        for (int i = cellIndex * grid.sx; i < (cellIndex + 1) * grid.sx; i++) {
            if (rowW[i] == 0.0) {
                complete = false;
                break;
            }
            int x, y;
            if (!toPixel(rowX[i], &x)) continue;
            if (!toPixel(rowY[i], &y)) continue;
            if (grid.half) {
                x = 2 * ((x + 1) / 2);
                y = 2 * ((y + 1) / 2);
            }
            if (x < 0 || x >= grid.width || y < 0 || y >= grid.height) continue;
            const uint8_t* pixel = frame + (static_cast<long>(y) * grid.width + x) * 4;
            blue += pixel[0];
            green += pixel[1];
            red += pixel[2];
        }
        int* cell = rowCells + cellIndex * 3;
        cell[0] += blue;
        cell[1] += green;
        cell[2] += red;
        if (!complete) return false;
    }
    return true;
}

// The cell sums row by row: a row's mapped points first (the divisions are
// most of the cost; two at a time with SSE2), then its pixels. 0, or -1 at
// the first sample with w = 0, where the sums stop.
int sampleRows(const uint8_t* frame, const double m[3][3], const SampleGrid& grid, bool sse2,
               int* sums)
{
    double rowW[64], rowX[64], rowY[64];
    for (int j = 0; j < grid.ny; j++) {
        const double Y = rowOrdinate(j, grid.ny);
        int i = 0;
#ifdef QUORVIX_X86
        if (sse2) i = mapRowSse2(m, Y, grid.columnX, grid.nx, rowW, rowX, rowY);
#else
        (void)sse2;
#endif
        mapRow(m, Y, grid.columnX, i, grid.nx, rowW, rowX, rowY);
        if (!sumRow(frame, grid, rowW, rowX, rowY, &sums[(j / grid.sy) * AR_PATTERN_SIDE * 3]))
            return -1;
    }
    return 0;
}

#ifdef QUORVIX_X86
// One row of samples, four at a time: the same operations in the same order
// as mapRow and sumRow, so the same positions. offsets[i] is
// the pixel index of sample i, or -1 for a sample that adds nothing. False
// when a sample of the row has w = 0.
__attribute__((target("avx2"))) bool rowOffsetsAvx2(const double m[3][3], double Y,
                                                    const double* columnX, int nx, bool half,
                                                    int width, int height, const uint8_t* frame,
                                                    int32_t* offsets)
{
    const __m256d wY = _mm256_mul_pd(_mm256_set1_pd(m[2][1]), _mm256_set1_pd(Y));
    const __m256d xY = _mm256_mul_pd(_mm256_set1_pd(m[0][1]), _mm256_set1_pd(Y));
    const __m256d yY = _mm256_mul_pd(_mm256_set1_pd(m[1][1]), _mm256_set1_pd(Y));
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    const __m256d wX = _mm256_set1_pd(m[2][0]), xX = _mm256_set1_pd(m[0][0]),
                  yX = _mm256_set1_pd(m[1][0]);
    const __m256d xC = _mm256_set1_pd(m[0][2]), yC = _mm256_set1_pd(m[1][2]);
    const __m128i lastX = _mm_set1_epi32(width - 1), lastY = _mm_set1_epi32(height - 1);
    const __m128i w4 = _mm_set1_epi32(width);
    const __m128i minus1 = _mm_set1_epi32(-1), one4 = _mm_set1_epi32(1);
    for (int i = 0; i < nx; i += 4) {
        const __m256d X = _mm256_loadu_pd(columnX + i);
        const __m256d w = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(wX, X), wY), one);
        if (_mm256_movemask_pd(_mm256_cmp_pd(w, zero, _CMP_EQ_OQ))) return false;
        const __m256d px = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(xX, X), xY), xC);
        const __m256d py = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(yX, X), yY), yC);
        // A quotient that is not a number or lies beyond 2^31 converts to
        // INT_MIN, and one beyond 1e9 to a number past any frame edge: both
        // come out outside, as the plain loop's unconverted samples do.
        __m128i x = _mm256_cvttpd_epi32(_mm256_div_pd(px, w));
        __m128i y = _mm256_cvttpd_epi32(_mm256_div_pd(py, w));
        if (half) {
            // 2 * ((v + 1) / 2), the division truncating toward zero; INT_MIN
            // and INT_MAX stay negative.
            __m128i a = _mm_add_epi32(x, one4);
            x = _mm_slli_epi32(_mm_srai_epi32(_mm_add_epi32(a, _mm_srli_epi32(a, 31)), 1), 1);
            a = _mm_add_epi32(y, one4);
            y = _mm_slli_epi32(_mm_srai_epi32(_mm_add_epi32(a, _mm_srli_epi32(a, 31)), 1), 1);
        }
        // 0 <= v <= last as one unsigned comparison.
        const __m128i inside = _mm_and_si128(_mm_cmpeq_epi32(_mm_min_epu32(x, lastX), x),
                                             _mm_cmpeq_epi32(_mm_min_epu32(y, lastY), y));
        const __m128i index =
            _mm_or_si128(_mm_add_epi32(_mm_mullo_epi32(y, w4), x), _mm_xor_si128(inside, minus1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(offsets + i), index);
        // Ask for the pixels now (every other one: neighbours mostly share a
        // cache line); they are summed once the whole grid is mapped, by when
        // most of them have arrived.
        _mm_prefetch(
            reinterpret_cast<const char*>(frame) + 4 * (size_t)(uint32_t)_mm_cvtsi128_si32(index),
            _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(frame) +
                         4 * (size_t)(uint32_t)_mm_extract_epi32(index, 2),
                     _MM_HINT_T0);
    }
    return true;
}

// The pixels at eight sample offsets; offsets of -1 are not read and give 0.
__attribute__((target("avx2"))) inline __m256i gather8(const uint8_t* frame, const int32_t* offsets)
{
    const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets));
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int*>(frame), index,
                                       _mm256_cmpgt_epi32(index, _mm256_set1_epi32(-1)), 4);
}

// The cell sums of a grid 64 samples wide (four samples a cell in a row),
// eight samples at a time: each 128-bit lane gathers one cell's four pixels
// of a row, and byte sums split them into blue, green and red. Integer sums,
// so the same as the plain loop's.
__attribute__((target("avx2"))) void sumCells64Avx2(const uint8_t* frame, const int32_t* offsets,
                                                    int ny, int sy, int* sums)
{
    const __m256i blueGreen =
        _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, 1, 5, 9, 13, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                         -1, -1, -1, 1, 5, 9, 13, -1, -1, -1, -1);
    const __m256i redOnly =
        _mm256_setr_epi8(2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 6, 10, 14,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i zero = _mm256_setzero_si256();
    for (int cellRow = 0; cellRow * sy < ny; cellRow++) {
        // Per pair of cells: blue and green of both, red of both (64-bit lanes).
        __m256i bg[8], red[8];
        for (int p = 0; p < 8; p++) bg[p] = red[p] = zero;
        for (int j = cellRow * sy; j < (cellRow + 1) * sy; j++) {
            const int32_t* row = offsets + j * 64;
            for (int p = 0; p < 8; p++) {
                const __m256i v = gather8(frame, row + 8 * p);
                bg[p] = _mm256_add_epi64(bg[p],
                                         _mm256_sad_epu8(_mm256_shuffle_epi8(v, blueGreen), zero));
                red[p] = _mm256_add_epi64(red[p],
                                          _mm256_sad_epu8(_mm256_shuffle_epi8(v, redOnly), zero));
            }
        }
        int* cells = sums + cellRow * AR_PATTERN_SIDE * 3;
        for (int p = 0; p < 8; p++) {
            long long a[4], b[4];
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), bg[p]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), red[p]);
            int* cell = cells + 2 * p * 3;
            cell[0] += static_cast<int>(a[0]);
            cell[1] += static_cast<int>(a[1]);
            cell[2] += static_cast<int>(b[0]);
            cell[3] += static_cast<int>(a[2]);
            cell[4] += static_cast<int>(a[3]);
            cell[5] += static_cast<int>(b[2]);
        }
    }
}

// The same for a grid 32 samples wide (two samples a cell in a row): each
// 64-bit half of a gathered row piece is one cell.
__attribute__((target("avx2"))) void sumCells32Avx2(const uint8_t* frame, const int32_t* offsets,
                                                    int ny, int sy, int* sums)
{
    const __m256i blue =
        _mm256_setr_epi8(0, 4, -1, -1, -1, -1, -1, -1, 8, 12, -1, -1, -1, -1, -1, -1, 0, 4, -1, -1,
                         -1, -1, -1, -1, 8, 12, -1, -1, -1, -1, -1, -1);
    const __m256i green =
        _mm256_setr_epi8(1, 5, -1, -1, -1, -1, -1, -1, 9, 13, -1, -1, -1, -1, -1, -1, 1, 5, -1, -1,
                         -1, -1, -1, -1, 9, 13, -1, -1, -1, -1, -1, -1);
    const __m256i red =
        _mm256_setr_epi8(2, 6, -1, -1, -1, -1, -1, -1, 10, 14, -1, -1, -1, -1, -1, -1, 2, 6, -1, -1,
                         -1, -1, -1, -1, 10, 14, -1, -1, -1, -1, -1, -1);
    const __m256i zero = _mm256_setzero_si256();
    for (int cellRow = 0; cellRow * sy < ny; cellRow++) {
        // Per four cells: each colour's sums of the four (64-bit lanes).
        __m256i b[4], g[4], r[4];
        for (int q = 0; q < 4; q++) b[q] = g[q] = r[q] = zero;
        for (int j = cellRow * sy; j < (cellRow + 1) * sy; j++) {
            const int32_t* row = offsets + j * 32;
            for (int q = 0; q < 4; q++) {
                const __m256i v = gather8(frame, row + 8 * q);
                b[q] = _mm256_add_epi64(b[q], _mm256_sad_epu8(_mm256_shuffle_epi8(v, blue), zero));
                g[q] = _mm256_add_epi64(g[q], _mm256_sad_epu8(_mm256_shuffle_epi8(v, green), zero));
                r[q] = _mm256_add_epi64(r[q], _mm256_sad_epu8(_mm256_shuffle_epi8(v, red), zero));
            }
        }
        int* cells = sums + cellRow * AR_PATTERN_SIDE * 3;
        for (int q = 0; q < 4; q++) {
            long long bs[4], gs[4], rs[4];
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(bs), b[q]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(gs), g[q]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(rs), r[q]);
            for (int k = 0; k < 4; k++) {
                int* cell = cells + (4 * q + k) * 3;
                cell[0] += static_cast<int>(bs[k]);
                cell[1] += static_cast<int>(gs[k]);
                cell[2] += static_cast<int>(rs[k]);
            }
        }
    }
}

// The same for a grid 16 samples wide: a cell per sample, its colours taken
// apart in 32-bit lanes.
__attribute__((target("avx2"))) void sumCells16Avx2(const uint8_t* frame, const int32_t* offsets,
                                                    int ny, int sy, int* sums)
{
    const __m256i low = _mm256_set1_epi32(0xff);
    const __m256i zero = _mm256_setzero_si256();
    for (int cellRow = 0; cellRow * sy < ny; cellRow++) {
        __m256i b[2], g[2], r[2];
        for (int q = 0; q < 2; q++) b[q] = g[q] = r[q] = zero;
        for (int j = cellRow * sy; j < (cellRow + 1) * sy; j++) {
            for (int q = 0; q < 2; q++) {
                const __m256i v = gather8(frame, offsets + j * 16 + 8 * q);
                b[q] = _mm256_add_epi32(b[q], _mm256_and_si256(v, low));
                g[q] = _mm256_add_epi32(g[q], _mm256_and_si256(_mm256_srli_epi32(v, 8), low));
                r[q] = _mm256_add_epi32(r[q], _mm256_and_si256(_mm256_srli_epi32(v, 16), low));
            }
        }
        int* cells = sums + cellRow * AR_PATTERN_SIDE * 3;
        for (int q = 0; q < 2; q++) {
            int bs[8], gs[8], rs[8];
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(bs), b[q]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(gs), g[q]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(rs), r[q]);
            for (int k = 0; k < 8; k++) {
                int* cell = cells + (8 * q + k) * 3;
                cell[0] += bs[k];
                cell[1] += gs[k];
                cell[2] += rs[k];
            }
        }
    }
}

// Integer dot product of n (a multiple of 8) elements: exact, like the
// plain sum, in any order.
__attribute__((target("avx2"))) long long dotAvx2(const int32_t* a, const int32_t* b, int n)
{
    __m256i acc = _mm256_setzero_si256();
    for (int e = 0; e < n; e += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + e));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + e));
        acc = _mm256_add_epi64(acc, _mm256_mul_epi32(x, y));
        acc = _mm256_add_epi64(
            acc, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
    }
    long long lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
// The whole grid mapped first, then summed; false (sums untouched) when a
// sample has w = 0.
__attribute__((target("avx2"))) bool sampleGridAvx2(const uint8_t* frame, const double m[3][3],
                                                    const SampleGrid& grid, int* sums)
{
    int32_t offsets[64 * 64];
    for (int j = 0; j < grid.ny; j++)
        if (!rowOffsetsAvx2(m, rowOrdinate(j, grid.ny), grid.columnX, grid.nx, grid.half,
                            grid.width, grid.height, frame, offsets + j * grid.nx))
            return false;
    if (grid.nx == 64)
        sumCells64Avx2(frame, offsets, grid.ny, grid.sy, sums);
    else if (grid.nx == 32)
        sumCells32Avx2(frame, offsets, grid.ny, grid.sy, sums);
    else
        sumCells16Avx2(frame, offsets, grid.ny, grid.sy, sums);
    return true;
}
#endif

// The mapping's system solved as arMatInvertInPlace and arMatProduct solve
// it, its size fixed for the compiler: the same operations in the same order,
// so the same bits. The solve runs for every square and every corner fit.
bool solveMapping(double a[64], const double b[8], double x[8])
{
    constexpr int n = 8;
    if (!arMatInvertBlockCore<n>(a, n, n)) return false;
    for (int i = 0; i < n; i++) {
        double sum = 0.0;
        for (int k = 0; k < n; k++) sum += a[i * n + k] * b[k];
        x[i] = sum;
    }
    return true;
}

}  // namespace

int arPatternMapping(const double patternPoints[4][2], const double screenPoints[4][2],
                     double m[3][3])
{
    // The system lives on the stack: no allocation per candidate.
    double aData[64], bData[8], rData[8];
    arMat aMat = {aData, 8, 8}, bMat = {bData, 8, 1}, rMat = {rData, 8, 1};
    arMat* a = &aMat;
    arMat* b = &bMat;
    arMat* r = &rMat;
    for (int k = 0; k < 4; k++) {
        double X = patternPoints[k][0], Y = patternPoints[k][1];
        double x = screenPoints[k][0], y = screenPoints[k][1];
        double* row0 = &AR_MAT(a, 2 * k, 0);
        double* row1 = &AR_MAT(a, 2 * k + 1, 0);
        row0[0] = X;
        row0[1] = Y;
        row0[2] = 1.0;
        row0[3] = 0.0;
        row0[4] = 0.0;
        row0[5] = 0.0;
        row0[6] = -X * x;
        row0[7] = -Y * x;
        row1[0] = 0.0;
        row1[1] = 0.0;
        row1[2] = 0.0;
        row1[3] = X;
        row1[4] = Y;
        row1[5] = 1.0;
        row1[6] = -X * y;
        row1[7] = -Y * y;
        b->data[2 * k] = x;
        b->data[2 * k + 1] = y;
    }
    // A singular system (coinciding or collinear corners) has no mapping.
    if (!solveMapping(a->data, b->data, r->data)) return -1;
    m[0][0] = r->data[0];
    m[0][1] = r->data[1];
    m[0][2] = r->data[2];
    m[1][0] = r->data[3];
    m[1][1] = r->data[4];
    m[1][2] = r->data[5];
    m[2][0] = r->data[6];
    m[2][1] = r->data[7];
    m[2][2] = 1.0;
    return 0;
}

int arPatternSample(const uint8_t* frame, const int32_t* pointX, const int32_t* pointY,
                    const int32_t corner[4], uint8_t picture[768])
{
    double s[4][2];
    double m[3][3];
    if (frame != nullptr) {
        for (int k = 0; k < 4; k++) {
            s[k][0] = pointX[corner[k]];
            s[k][1] = pointY[corner[k]];
        }
    }
    if (frame == nullptr || arPatternMapping(kSquare, s, m) < 0) {
        for (int e = 0; e < AR_PATTERN_COLOUR_SIZE; e++) picture[e] = 0;
        return -1;
    }
    SampleGrid grid;
    gridFor(s, &grid);
    int sums[AR_PATTERN_COLOUR_SIZE] = {};
    const int path = arPathGet();
#ifdef QUORVIX_X86
    // A sample with w = 0 anywhere leaves the grid to the row loop, which stops there.
    if (path == AR_PATH_AVX2 && sampleGridAvx2(frame, m, grid, sums))
        return toPicture(sums, grid.sx * grid.sy, picture, 0);
#endif
    const int result = sampleRows(frame, m, grid, path != AR_PATH_PORTABLE, sums);
    return toPicture(sums, grid.sx * grid.sy, picture, result);
}

namespace {

// arPatternMatch, stopping at the first pattern and turn that scores at least
// enough (the basis search, which ranks by distance, never stops early).
int matchPicture(const uint8_t picture[768], double enough, int* patternId, int* direction,
                 double* confidence)
{
    const arPatternTableState& t = arPatternTable;
    int sum = 0;
    for (int e = 0; e < AR_PATTERN_COLOUR_SIZE; e++) sum += 255 - picture[e];
    const int mean = sum / AR_PATTERN_COLOUR_SIZE;

    const bool grey = arSettingsInForce().patternMatchMode != 0;
    const int size = grey ? AR_PATTERN_GREY_SIZE : AR_PATTERN_COLOUR_SIZE;
    int input[AR_PATTERN_COLOUR_SIZE];
    // Separate loops and a 32-bit sum (at most 768 x 255^2) let the compiler
    // use vector instructions.
    if (grey) {
        for (int e = 0; e < size; e++) {
            const uint8_t* p = &picture[e * 3];
            input[e] = (765 - p[0] - p[1] - p[2]) / 3 - mean;
        }
    } else {
        for (int e = 0; e < size; e++) input[e] = 255 - picture[e] - mean;
    }
    int squares = 0;
    for (int e = 0; e < size; e++) squares += input[e] * input[e];
    const double norm = std::sqrt(static_cast<double>(squares));
    if (norm == 0.0) {
        *patternId = 0;
        *direction = 0;
        *confidence = -1.0;
        return -1;
    }

    // Visits occupied slots in increasing order, skipping inactive ones;
    // stops once visit returns false.
    auto forEachActive = [&](auto&& visit) {
        int seen = 0;
        for (int s = 0; s < AR_PATTERN_MAX && seen < t.patternCount; s++) {
            if (t.slotState[s] == AR_PATTERN_EMPTY) continue;
            seen++;
            if (t.slotState[s] == AR_PATTERN_INACTIVE) continue;
            for (int o = 0; o < 4; o++)
                if (!visit(s, o)) return;
        }
    };
#ifdef QUORVIX_X86
    const bool wide = arPathGet() == AR_PATH_AVX2;
#endif
    auto dot = [&](const int32_t* templ, int n) {
#ifdef QUORVIX_X86
        if (wide) return static_cast<double>(dotAvx2(input, templ, n));
#endif
        long long acc = 0;
        for (int e = 0; e < n; e++) acc += static_cast<long long>(input[e]) * templ[e];
        return static_cast<double>(acc);
    };

    int id = -1, dir = -1;
    double best;
    if (!grey && arSettingsInForce().patternBasisMode == 1 && t.basisReady == 1) {
        double coeff[AR_PATTERN_BASIS_MAX];
        for (int k = 0; k < t.basisCount; k++) {
            double acc = 0.0;
            for (int e = 0; e < AR_PATTERN_COLOUR_SIZE; e++) acc += input[e] * t.basisVectors[k][e];
            coeff[k] = acc / norm;
        }
        best = 10000.0;
        forEachActive([&](int s, int o) {
            double d = 0.0;
            for (int k = 0; k < t.basisCount; k++) {
                double diff = coeff[k] - t.basisCoefficients[s][o][k];
                d += diff * diff;
            }
            if (d < best) {
                best = d;
                id = s;
                dir = o;
            }
            return true;
        });
        best = id < 0 ? 0.0
                      : dot(t.colourTemplate[id][dir], AR_PATTERN_COLOUR_SIZE) /
                            t.colourNorm[id][dir] / norm;
    } else {
        best = 0.0;
        forEachActive([&](int s, int o) {
            double score =
                grey ? dot(t.greyTemplate[s][o], AR_PATTERN_GREY_SIZE) / t.greyNorm[s][o] / norm
                     : dot(t.colourTemplate[s][o], AR_PATTERN_COLOUR_SIZE) / t.colourNorm[s][o] /
                           norm;
            if (score > best) {
                best = score;
                id = s;
                dir = o;
            }
            return !(best >= enough);
        });
    }
    *patternId = id;
    *direction = dir;
    *confidence = best;
    return 0;
}

}  // namespace

int arPatternMatch(const uint8_t picture[768], int* patternId, int* direction, double* confidence)
{
    return matchPicture(picture, HUGE_VAL, patternId, direction, confidence);
}

bool arPatternReaches(const uint8_t picture[768], double level)
{
    int id = -1, direction = 0;
    double confidence = 0.0;
    matchPicture(picture, level, &id, &direction, &confidence);
    return confidence >= level;
}

int arPatternIdentify(const uint8_t* frame, const int32_t* pointX, const int32_t* pointY,
                      const int32_t cornerIndex[4], int* patternId, int* direction,
                      double* confidence)
{
    uint8_t picture[AR_PATTERN_COLOUR_SIZE];
    if (arPatternSample(frame, pointX, pointY, cornerIndex, picture) < 0) {
        // An incomplete picture says nothing reliable about the pattern.
        *patternId = -1;
        *direction = -1;
        *confidence = 0.0;
        return 0;
    }
    arPatternMatch(picture, patternId, direction, confidence);
    return 0;
}
