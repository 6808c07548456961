#include "pattern/identify_precise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVIX_X86 1
#endif

#include "base/path.h"
#include "camera/camera_param.h"
#include "camera/distortion.h"
#include "pattern/frame_colour.h"
#include "pattern/square_mapper.h"
#include "pattern/identify.h"
#include "pattern/table.h"
#include "pattern/template_norm.h"

namespace {

using frame_colour::colourAt;
using frame_colour::coloursAt;

// Pattern-square corners matching the marker's corners 0..3; the picture is
// the central half, 102.5..107.5 on both axes.
constexpr double kSquare[4][2] = {{100.0, 100.0}, {110.0, 100.0}, {110.0, 110.0}, {100.0, 110.0}};
constexpr int kSub =
    1;  // samples per cell side; each one already blends four pixels, and more scored no better

// The picture as the templates hold theirs: darkness, mean removed. Returns
// its norm (0 for a flat picture).
double centredInput(const uint8_t picture[768], bool grey, double input[AR_PATTERN_COLOUR_SIZE])
{
    const int size = grey ? AR_PATTERN_GREY_SIZE : AR_PATTERN_COLOUR_SIZE;
    double mean = 0.0;
    for (int e = 0; e < size; e++) {
        const uint8_t* p = grey ? &picture[e * 3] : &picture[e];
        input[e] = grey ? 255.0 - (p[0] + p[1] + p[2]) / 3.0 : 255.0 - p[0];
        mean += input[e];
    }
    mean /= size;
    double squares = 0.0;
    for (int e = 0; e < size; e++) {
        input[e] -= mean;
        squares += input[e] * input[e];
    }
    return std::sqrt(squares);
}

// Correlation of a centred input with one pattern in one turn.
double templateScore(const double* input, double norm, bool grey, int slot, int turn)
{
    const arPatternTableState& t = arPatternTable;
    const int size = grey ? AR_PATTERN_GREY_SIZE : AR_PATTERN_COLOUR_SIZE;
    const int32_t* templ = grey ? t.greyTemplate[slot][turn] : t.colourTemplate[slot][turn];
    const double templNorm = grey ? t.greyNorm[slot][turn] : t.colourNorm[slot][turn];
    double acc = 0.0;
    for (int e = 0; e < size; e++) acc += input[e] * templ[e];
    return templNorm > 0.0 ? acc / templNorm / norm : 0.0;
}

}  // namespace

extern "C" int arPatternSamplePrecise(const uint8_t* frame, const double distortion[4],
                                      const double corners[4][2], uint8_t picture[768])
{
    if (frame == nullptr || distortion == nullptr || corners == nullptr || picture == nullptr)
        return -1;
    double m[3][3];
    if (arPatternMapping(kSquare, corners, m) < 0) return -1;
    const int n = AR_PATTERN_SIDE * kSub;
    for (int row = 0; row < AR_PATTERN_SIDE; row++) {
        for (int col = 0; col < AR_PATTERN_SIDE; col++) {
            double sum[3] = {0.0, 0.0, 0.0};
            int count = 0;
            for (int j = 0; j < kSub; j++) {
                const double Y = 102.5 + 5.0 * (row * kSub + j + 0.5) / n;
                for (int i = 0; i < kSub; i++) {
                    const double X = 102.5 + 5.0 * (col * kSub + i + 0.5) / n;
                    const double w = m[2][0] * X + m[2][1] * Y + 1.0;
                    if (w == 0.0) return -1;
                    const double ix = (m[0][0] * X + m[0][1] * Y + m[0][2]) / w;
                    const double iy = (m[1][0] * X + m[1][1] * Y + m[1][2]) / w;
                    double ox, oy, c[3];
                    arCameraIdealToObserved(distortion, ix, iy, &ox, &oy);
                    if (!colourAt(frame, ox, oy, c)) continue;
                    sum[0] += c[0], sum[1] += c[1], sum[2] += c[2];
                    count++;
                }
            }
            uint8_t* cell = &picture[(row * AR_PATTERN_SIDE + col) * 3];
            for (int c = 0; c < 3; c++)
                cell[c] = count ? static_cast<uint8_t>(sum[c] / count + 0.5) : 0;
        }
    }
    return 0;
}

extern "C" int arPatternScore(const uint8_t picture[768], int* patternId, int* direction,
                              double* best, double* runnerUp)
{
    *patternId = -1;
    *direction = -1;
    *best = 0.0;
    *runnerUp = -1.0;
    const arPatternTableState& t = arPatternTable;
    const bool grey = arSettingsInForce().patternMatchMode != 0;
    double input[AR_PATTERN_COLOUR_SIZE];
    const double norm = centredInput(picture, grey, input);
    if (!(norm > 0.0)) return -1;

    int seen = 0;
    bool any = false;
    for (int s = 0; s < AR_PATTERN_MAX && seen < t.patternCount; s++) {
        if (t.slotState[s] == AR_PATTERN_EMPTY) continue;
        seen++;
        if (t.slotState[s] == AR_PATTERN_INACTIVE) continue;
        for (int o = 0; o < 4; o++) {
            const double score = templateScore(input, norm, grey, s, o);
            if (!any || score > *best) {
                if (any) *runnerUp = *best > *runnerUp ? *best : *runnerUp;
                *best = score;
                *patternId = s;
                *direction = o;
                any = true;
            } else if (score > *runnerUp) {
                *runnerUp = score;
            }
        }
    }
    return any ? 0 : -1;
}

extern "C" int arPatternIdentifyPrecise(const uint8_t* frame, const double distortion[4],
                                        const double corners[4][2], double accept, double margin,
                                        int* patternId, int* direction, double* confidence,
                                        double* runnerUp)
{
    *patternId = -1;
    *direction = -1;
    *confidence = 0.0;
    if (runnerUp) *runnerUp = 0.0;
    uint8_t picture[AR_PATTERN_COLOUR_SIZE];
    if (arPatternSamplePrecise(frame, distortion, corners, picture) < 0) return 0;
    int id, dir;
    double best, second;
    if (arPatternScore(picture, &id, &dir, &best, &second) < 0) return 0;
    *confidence = best;
    if (runnerUp) *runnerUp = second;
    if (best >= accept && best - second >= margin) {
        *patternId = id;
        *direction = dir;
    }
    return 0;
}

namespace {

constexpr int kLevels = 5;
constexpr double kLevelSigma[kLevels] = {0.0, 0.5, 0.9, 1.3, 1.8};  // template blur in cells
// Blurs are kept for every pair of levels across rows and columns: a tilted
// marker is squeezed along the tilt, so the camera's even blur spans more
// cells across it than along it.
constexpr int kPairs = kLevels * kLevels;
constexpr int kPad = 4;  // cells of border beyond the picture that a blur reaches

// The patterns blurred at every level, rebuilt whenever the table or the
// matching mode changes (compared by slot states and norms).
struct BlurredTable {
    bool valid = false;
    int grey = -1;
    int32_t slotState[AR_PATTERN_MAX];
    double norm[AR_PATTERN_MAX][4];
    std::vector<float> values;  // [slot][turn][pair][element], slots up to the last one in use
    std::vector<float> inner;   // the same in the inner view (see innerView)
    double leastInnerSpread = 0.0;  // patternInnerSpread's least over the active patterns and turns
    double spread[AR_PATTERN_MAX][4];  // patternInnerSpread of each pattern and turn
    const float* at(int slot, int turn, int pair, bool innerOnly = false) const
    {
        return (innerOnly ? inner : values).data() +
               ((static_cast<size_t>(slot) * 4 + turn) * kPairs + pair) * AR_PATTERN_COLOUR_SIZE;
    }
};
BlurredTable blurred;

// The inner view of a picture or template (mean removed, unit norm): the
// outer ring of cells left out, the rest centred and scaled to unit norm
// again. That ring holds mostly the border's ink spread by the blur, the same
// for every pattern and never spread quite as the template guesses; in a
// faint picture (a photograph of white cards) it outweighs the picture
// itself. Colours are averaged into brightness: what little colour a faint
// picture has is what JPEG and the camera keep worst. Returns the norm the
// kept cells had before the rescaling (0 when nothing is left).
double innerView(float* v, int channels)
{
    constexpr int side = AR_PATTERN_SIDE;
    const int rowSize = side * channels, from = channels, to = (side - 1) * channels;
    if (channels == 3)
        for (int e = 0; e < side * rowSize; e += 3) {
            const float g = (v[e] + v[e + 1] + v[e + 2]) / 3.0f;
            v[e] = v[e + 1] = v[e + 2] = g;
        }
    double sum = 0.0;
    for (int row = 1; row < side - 1; row++)
        for (int e = from; e < to; e++) sum += v[row * rowSize + e];
    const double mean = sum / ((side - 2) * (to - from));
    double squares = 0.0;
    for (int row = 0; row < side; row++) {
        float* line = v + row * rowSize;
        if (row == 0 || row == side - 1) {
            std::fill(line, line + rowSize, 0.0f);
            continue;
        }
        std::fill(line, line + from, 0.0f);
        std::fill(line + to, line + rowSize, 0.0f);
        for (int e = from; e < to; e++) {
            line[e] = static_cast<float>(line[e] - mean);
            squares += static_cast<double>(line[e]) * line[e];
        }
    }
    const double norm = std::sqrt(squares);
    if (!(norm > 0.0)) return 0.0;
    const float scale = static_cast<float>(1.0 / norm);
    for (int e = 0; e < side * rowSize; e++) v[e] *= scale;
    return norm;
}

// Root mean square about their mean of the cells innerView keeps.
double innerSpread(const double* v, int channels)
{
    constexpr int side = AR_PATTERN_SIDE;
    const int rowSize = side * channels, from = channels, to = (side - 1) * channels;
    double sum = 0.0, squares = 0.0;
    for (int row = 1; row < side - 1; row++)
        for (int e = from; e < to; e++) {
            const double x = v[row * rowSize + e];
            sum += x, squares += x * x;
        }
    const double n = (side - 2) * (to - from);
    return std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n)));
}

// Root mean square about their mean of the inner cells of a pattern in one
// turn, grey levels, as innerSpread measures a levelled picture.
double patternInnerSpread(int slot, int turn)
{
    const arPatternTableState& t = arPatternTable;
    const bool grey = arSettingsInForce().patternMatchMode != 0;
    const int size = grey ? AR_PATTERN_GREY_SIZE : AR_PATTERN_COLOUR_SIZE;
    const int32_t* templ = grey ? t.greyTemplate[slot][turn] : t.colourTemplate[slot][turn];
    double v[AR_PATTERN_COLOUR_SIZE];
    for (int e = 0; e < size; e++) v[e] = templ[e];
    return innerSpread(v, grey ? 1 : 3);
}

// template (mean removed, inverted) blurred by sigma cells, the picture
// surrounded by the ink of the border, mean removed again; unit norm.
void blurTemplate(const int32_t* templ, int channels, double sigmaRows, double sigmaCols,
                  float* out)
{
    constexpr int side = AR_PATTERN_SIDE, wide = AR_PATTERN_SIDE + 2 * kPad;
    double ink = templ[0];
    for (int e = 1; e < side * side * channels; e++) ink = std::max<double>(ink, templ[e]);
    // alongRow: across columns within a row; alongCol: across rows.
    double alongRow[2 * kPad + 1], alongCol[2 * kPad + 1];
    for (int axis = 0; axis < 2; axis++) {
        double* kernel = axis ? alongCol : alongRow;
        const double sigma = axis ? sigmaRows : sigmaCols;
        double sum = 0.0;
        for (int k = -kPad; k <= kPad; k++) {
            kernel[k + kPad] =
                sigma > 0.0 ? std::exp(-0.5 * k * k / (sigma * sigma)) : (k == 0 ? 1.0 : 0.0);
            sum += kernel[k + kPad];
        }
        for (int k = 0; k < 2 * kPad + 1; k++) kernel[k] /= sum;
    }
    double padded[wide * wide], across[wide * wide];
    double mean = 0.0;
    for (int c = 0; c < channels; c++) {
        for (int y = 0; y < wide; y++)
            for (int x = 0; x < wide; x++) {
                const int py = y - kPad, px = x - kPad;
                const bool in = py >= 0 && py < side && px >= 0 && px < side;
                padded[y * wide + x] = in ? templ[(py * side + px) * channels + c] : ink;
            }
        for (int y = 0; y < wide; y++)
            for (int x = kPad; x < kPad + side; x++) {
                double v = 0.0;
                for (int k = -kPad; k <= kPad; k++)
                    v += alongRow[k + kPad] * padded[y * wide + x + k];
                across[y * wide + x] = v;
            }
        for (int y = kPad; y < kPad + side; y++)
            for (int x = kPad; x < kPad + side; x++) {
                double v = 0.0;
                for (int k = -kPad; k <= kPad; k++)
                    v += alongCol[k + kPad] * across[(y + k) * wide + x];
                out[((y - kPad) * side + x - kPad) * channels + c] = static_cast<float>(v);
                mean += v;
            }
    }
    const int size = side * side * channels;
    centreToUnit(out, size, mean / size);
}

double patternInnerSpread(int slot, int turn);

void refreshBlurred()
{
    const arPatternTableState& t = arPatternTable;
    const int grey = arSettingsInForce().patternMatchMode != 0;
    bool same = blurred.valid && blurred.grey == grey;
    for (int s = 0; s < AR_PATTERN_MAX && same; s++) {
        same = blurred.slotState[s] == t.slotState[s];
        for (int o = 0; o < 4 && same && t.slotState[s] != AR_PATTERN_EMPTY; o++)
            same = blurred.norm[s][o] == (grey ? t.greyNorm[s][o] : t.colourNorm[s][o]);
    }
    if (same) return;
    const int channels = grey ? 1 : 3;
    int used = 0;
    for (int s = 0; s < AR_PATTERN_MAX; s++)
        if (t.slotState[s] != AR_PATTERN_EMPTY) used = s + 1;
    blurred.leastInnerSpread = HUGE_VAL;
    blurred.values.assign(static_cast<size_t>(used) * 4 * kPairs * AR_PATTERN_COLOUR_SIZE, 0.0f);
    blurred.inner.assign(blurred.values.size(), 0.0f);
    for (int s = 0; s < AR_PATTERN_MAX; s++) {
        blurred.slotState[s] = t.slotState[s];
        if (t.slotState[s] == AR_PATTERN_EMPTY) continue;
        for (int o = 0; o < 4; o++) {
            blurred.norm[s][o] = grey ? t.greyNorm[s][o] : t.colourNorm[s][o];
            blurred.spread[s][o] = patternInnerSpread(s, o);
            if (t.slotState[s] == AR_PATTERN_ACTIVE)
                blurred.leastInnerSpread = std::min(blurred.leastInnerSpread, blurred.spread[s][o]);
            const size_t from = blurred.at(s, o, 0) - blurred.values.data();
            float* inner = blurred.inner.data() + from;
            for (int pair = 0; pair < kPairs; pair++) {
                blurTemplate(grey ? t.greyTemplate[s][o] : t.colourTemplate[s][o], channels,
                             kLevelSigma[pair / kLevels], kLevelSigma[pair % kLevels],
                             const_cast<float*>(blurred.at(s, o, pair)));
                float* view = inner + pair * AR_PATTERN_COLOUR_SIZE;
                std::copy(blurred.at(s, o, pair), blurred.at(s, o, pair) + AR_PATTERN_COLOUR_SIZE,
                          view);
                innerView(view, channels);
            }
        }
    }
    blurred.grey = grey;
    blurred.valid = true;
}

#ifdef QUORVIX_X86
// The plain loop's eight running sums as one register: each lane multiplies
// and adds as the plain loop does (no fused step), so the sums are the same.
__attribute__((target("avx2"))) double dotAvx2(const float* a, const float* b, int size)
{
    __m256 acc = _mm256_setzero_ps();
    int e = 0;
    // Four steps a round, still one after another into the one register.
    for (; e + 32 <= size; e += 32) {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + e), _mm256_loadu_ps(b + e)));
        acc = _mm256_add_ps(acc,
                            _mm256_mul_ps(_mm256_loadu_ps(a + e + 8), _mm256_loadu_ps(b + e + 8)));
        acc = _mm256_add_ps(
            acc, _mm256_mul_ps(_mm256_loadu_ps(a + e + 16), _mm256_loadu_ps(b + e + 16)));
        acc = _mm256_add_ps(
            acc, _mm256_mul_ps(_mm256_loadu_ps(a + e + 24), _mm256_loadu_ps(b + e + 24)));
    }
    for (; e < size; e += 8)
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + e), _mm256_loadu_ps(b + e)));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    double sum = 0.0;
    for (float v : lanes) sum += v;
    return sum;
}
#endif

// Eight running sums side by side, which the compiler turns into vector
// arithmetic; size is a multiple of 8.
double dot(const float* a, const float* b, int size)
{
    float acc[8] = {};
    for (int e = 0; e < size; e += 8)
        for (int k = 0; k < 8; k++) acc[k] += a[e + k] * b[e + k];
    double sum = 0.0;
    for (float v : acc) sum += v;
    return sum;
}

#ifdef QUORVIX_X86
// dotAvx2 of a with four patterns in one pass: each sum is a chain of
// dependent additions, and four chains side by side overlap.
__attribute__((target("avx2"))) void dot4Avx2(const float* a, const float* const* b, int size,
                                              double* const* out)
{
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                     _mm256_setzero_ps()};
    for (int e = 0; e < size; e += 8) {
        const __m256 x = _mm256_loadu_ps(a + e);
        for (int j = 0; j < 4; j++)
            acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(x, _mm256_loadu_ps(b[j] + e)));
    }
    for (int j = 0; j < 4; j++) {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, acc[j]);
        double sum = 0.0;
        for (float v : lanes) sum += v;
        *out[j] = sum;
    }
}
#endif

#ifdef QUORVIX_X86
// The same division and rounding as the plain loop, four elements at a time.
__attribute__((target("avx2"))) void scaleToFloatsAvx2(const double* input, double norm, int size,
                                                       float* picture)
{
    const __m256d by = _mm256_set1_pd(norm);
    for (int e = 0; e < size; e += 4)
        _mm_storeu_ps(picture + e, _mm256_cvtpd_ps(_mm256_div_pd(_mm256_loadu_pd(input + e), by)));
}
#endif

#ifdef QUORVIX_X86
// dot4Avx2 with eight patterns in one pass: a load of a serves eight
// multiplications, each chain still adds as dotAvx2 does.
__attribute__((target("avx2"))) void dot8Avx2(const float* a, const float* const* b, int size,
                                              double* const* out)
{
    __m256 acc[8];
    for (__m256& v : acc) v = _mm256_setzero_ps();
    for (int e = 0; e < size; e += 8) {
        const __m256 x = _mm256_loadu_ps(a + e);
        for (int j = 0; j < 8; j++)
            acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(x, _mm256_loadu_ps(b[j] + e)));
    }
    for (int j = 0; j < 8; j++) {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, acc[j]);
        double sum = 0.0;
        for (float v : lanes) sum += v;
        *out[j] = sum;
    }
}
#endif

// *out[i] = dot(a, b[i], size) for count patterns.
void dots(const float* a, const float* const* b, double* const* out, int count, int size)
{
    int i = 0;
#ifdef QUORVIX_X86
    if (arPathGet() == AR_PATH_AVX2) {
        for (; i + 8 <= count; i += 8) dot8Avx2(a, b + i, size, out + i);
        for (; i + 4 <= count; i += 4) dot4Avx2(a, b + i, size, out + i);
        for (; i < count; i++) *out[i] = dotAvx2(a, b[i], size);
    }
#endif
    for (; i < count; i++) *out[i] = dot(a, b[i], size);
}

// picture[e] = input[e] / norm as floats; size is a multiple of 8.
void scaleToFloats(const double* input, double norm, int size, float* picture)
{
#ifdef QUORVIX_X86
    if (arPathGet() == AR_PATH_AVX2) return scaleToFloatsAvx2(input, norm, size, picture);
#endif
    for (int e = 0; e < size; e++) picture[e] = static_cast<float>(input[e] / norm);
}

// The cells' corners in the frame, and each cell's mean colour over sub x
// sub bilinear samples placed between its corners (black for a cell wholly
// off the frame).
constexpr int kGrid = AR_PATTERN_SIDE + 1;

// The corners' weights of each sample (sub is 1 or 2), the same in every cell.
void sampleWeights(int sub, double weights[4][4])
{
    for (int j = 0; j < sub; j++) {
        const double v = (j + 0.5) / sub;
        for (int i = 0; i < sub; i++) {
            const double u = (i + 0.5) / sub;
            double* wt = weights[j * sub + i];
            wt[0] = (1 - u) * (1 - v), wt[1] = u * (1 - v), wt[2] = (1 - u) * v, wt[3] = u * v;
        }
    }
}

void sampleCells(const uint8_t* frame, const double (*gridX)[kGrid], const double (*gridY)[kGrid],
                 int sub, double (*cells)[3])
{
    double weights[4][4];
    sampleWeights(sub, weights);
    for (int row = 0; row < AR_PATTERN_SIDE; row++)
        for (int col = 0; col < AR_PATTERN_SIDE; col++) {
            double sum[3] = {0.0, 0.0, 0.0};
            int count = 0;
            for (int j = 0; j < sub; j++) {
                for (int i = 0; i < sub; i++) {
                    const double* wj = weights[j * sub + i];
                    const double w00 = wj[0], w01 = wj[1], w10 = wj[2], w11 = wj[3];
                    const double ox = w00 * gridX[row][col] + w01 * gridX[row][col + 1] +
                                      w10 * gridX[row + 1][col] + w11 * gridX[row + 1][col + 1];
                    const double oy = w00 * gridY[row][col] + w01 * gridY[row][col + 1] +
                                      w10 * gridY[row + 1][col] + w11 * gridY[row + 1][col + 1];
                    double c[3];
                    if (!colourAt(frame, ox, oy, c)) continue;
                    sum[0] += c[0], sum[1] += c[1], sum[2] += c[2];
                    count++;
                }
            }
            double* cell = cells[row * AR_PATTERN_SIDE + col];
            for (int c = 0; c < 3; c++) cell[c] = count ? sum[c] / count : 0.0;
        }
}

#ifdef QUORVIX_X86
// A pixel's four bytes in 32-bit lanes.
__attribute__((target("avx2"))) inline __m128i pixel(const uint8_t* p)
{
    int32_t bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes));
}

// The same, the three channels of a sample in the lanes of one vector: the
// same operations in the same order, so the same bits.
__attribute__((target("avx2"))) void sampleCellsAvx2(const uint8_t* frame,
                                                     const double (*gridX)[kGrid],
                                                     const double (*gridY)[kGrid], int sub,
                                                     double (*cells)[3])
{
    const int w = arFrameWidth, h = arFrameHeight;
    double weights[4][4];
    sampleWeights(sub, weights);
    const int n = sub * sub;
    // A row's sample positions first, four at a time: with two by two, a
    // cell's four samples (corner weights across the lanes); with one, four
    // cells' centres.
    __m256d across[4];  // corner c's weight of samples 0..3
    for (int c = 0; c < 4; c++)
        across[c] = sub == 2
                        ? _mm256_setr_pd(weights[0][c], weights[1][c], weights[2][c], weights[3][c])
                        : _mm256_set1_pd(weights[0][c]);
    alignas(32) double sampleX[AR_PATTERN_SIDE * 4], sampleY[AR_PATTERN_SIDE * 4];
    for (int row = 0; row < AR_PATTERN_SIDE; row++) {
        for (int a = 0; a < 2; a++) {
            const double(*grid)[kGrid] = a ? gridY : gridX;
            double* to = a ? sampleY : sampleX;
            const double *top = grid[row], *below = grid[row + 1];
            for (int col = 0; col < AR_PATTERN_SIDE; col += sub == 2 ? 1 : 4) {
                __m256d g00, g01, g10, g11;
                if (sub == 2) {
                    g00 = _mm256_set1_pd(top[col]), g01 = _mm256_set1_pd(top[col + 1]);
                    g10 = _mm256_set1_pd(below[col]), g11 = _mm256_set1_pd(below[col + 1]);
                } else {
                    g00 = _mm256_loadu_pd(top + col), g01 = _mm256_loadu_pd(top + col + 1);
                    g10 = _mm256_loadu_pd(below + col), g11 = _mm256_loadu_pd(below + col + 1);
                }
                const __m256d v = _mm256_add_pd(
                    _mm256_add_pd(
                        _mm256_add_pd(_mm256_mul_pd(across[0], g00), _mm256_mul_pd(across[1], g01)),
                        _mm256_mul_pd(across[2], g10)),
                    _mm256_mul_pd(across[3], g11));
                _mm256_store_pd(to + col * n, v);
            }
        }
        // Which samples lie on the frame, their pixels and fractions, four at a
        // time (truncation and the fractions as the plain loop takes them).
        alignas(32) int32_t sampleX0[AR_PATTERN_SIDE * 4], sampleY0[AR_PATTERN_SIDE * 4];
        alignas(32) double fracX[AR_PATTERN_SIDE * 4], fracY[AR_PATTERN_SIDE * 4];
        uint64_t onFrame = 0;
        const __m256d zero = _mm256_setzero_pd(), right = _mm256_set1_pd(w - 1),
                      bottomEdge = _mm256_set1_pd(h - 1);
        for (int i = 0; i < AR_PATTERN_SIDE * n; i += 4) {
            const __m256d x = _mm256_load_pd(sampleX + i), y = _mm256_load_pd(sampleY + i);
            const __m256d in =
                _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(x, zero, _CMP_GE_OQ),
                                            _mm256_cmp_pd(y, zero, _CMP_GE_OQ)),
                              _mm256_and_pd(_mm256_cmp_pd(x, right, _CMP_LT_OQ),
                                            _mm256_cmp_pd(y, bottomEdge, _CMP_LT_OQ)));
            const int mask = _mm256_movemask_pd(in);
            onFrame |= static_cast<uint64_t>(mask) << i;
            if (!mask) continue;
            const __m128i x0 = _mm256_cvttpd_epi32(x), y0 = _mm256_cvttpd_epi32(y);
            _mm_store_si128(reinterpret_cast<__m128i*>(sampleX0 + i), x0);
            _mm_store_si128(reinterpret_cast<__m128i*>(sampleY0 + i), y0);
            _mm256_store_pd(fracX + i, _mm256_sub_pd(x, _mm256_cvtepi32_pd(x0)));
            _mm256_store_pd(fracY + i, _mm256_sub_pd(y, _mm256_cvtepi32_pd(y0)));
        }
        for (int col = 0; col < AR_PATTERN_SIDE; col++) {
            __m256d sum = _mm256_setzero_pd();
            int count = 0;
            for (int k = 0; k < n; k++) {
                const int i = col * n + k;
                if (!((onFrame >> i) & 1)) continue;
                const __m256d fx = _mm256_set1_pd(fracX[i]), fy = _mm256_set1_pd(fracY[i]);
                const uint8_t* p = frame + (static_cast<long>(sampleY0[i]) * w + sampleX0[i]) * 4;
                const uint8_t* q = p + static_cast<long>(w) * 4;
                const __m128i p0 = pixel(p), p1 = pixel(p + 4), q0 = pixel(q), q1 = pixel(q + 4);
                const __m256d top =
                    _mm256_add_pd(_mm256_cvtepi32_pd(p0),
                                  _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_sub_epi32(p1, p0)), fx));
                const __m256d bottom =
                    _mm256_add_pd(_mm256_cvtepi32_pd(q0),
                                  _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_sub_epi32(q1, q0)), fx));
                sum = _mm256_add_pd(
                    sum, _mm256_add_pd(top, _mm256_mul_pd(_mm256_sub_pd(bottom, top), fy)));
                count++;
            }
            alignas(32) double lanes[4] = {0.0, 0.0, 0.0, 0.0};
            if (count) _mm256_store_pd(lanes, _mm256_div_pd(sum, _mm256_set1_pd(count)));
            double* cell = cells[row * AR_PATTERN_SIDE + col];
            cell[0] = lanes[0], cell[1] = lanes[1], cell[2] = lanes[2];
        }
    }
}
#endif

using square_mapper::Mapper;

#ifdef QUORVIX_X86
// Mapper::observed for four points: the same operations in the
// same order (no fused steps), so the same values. Bit i of the result: point
// i maps.
__attribute__((target("avx2"))) int mapFourAvx2(const Mapper& map, const double* X, const double* Y,
                                                double* ox, double* oy)
{
    const double(*m)[3] = map.m;
    const double* lens = map.distortion;
    const __m256d x = _mm256_loadu_pd(X), y = _mm256_loadu_pd(Y);
    __m256d rows[3];  // m[r][0] X + m[r][1] Y
    for (int r = 0; r < 3; r++)
        rows[r] = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(m[r][0]), x),
                                _mm256_mul_pd(_mm256_set1_pd(m[r][1]), y));
    const __m256d w = _mm256_add_pd(rows[2], _mm256_set1_pd(1.0));
    const __m256d ix = _mm256_div_pd(_mm256_add_pd(rows[0], _mm256_set1_pd(m[0][2])), w);
    const __m256d iy = _mm256_div_pd(_mm256_add_pd(rows[1], _mm256_set1_pd(m[1][2])), w);
    const __m256d cx = _mm256_set1_pd(lens[0]), cy = _mm256_set1_pd(lens[1]),
                  scale = _mm256_set1_pd(lens[3]), zero = _mm256_setzero_pd();
    const __m256d dx = _mm256_mul_pd(_mm256_sub_pd(ix, cx), scale);
    const __m256d dy = _mm256_mul_pd(_mm256_sub_pd(iy, cy), scale);
    const __m256d f =
        _mm256_sub_pd(_mm256_set1_pd(1.0),
                      _mm256_mul_pd(_mm256_set1_pd(lens[2] / 100000000.0),
                                    _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy))));
    // The centre itself maps to the centre, as the plain model has it.
    const __m256d centre =
        _mm256_and_pd(_mm256_cmp_pd(dx, zero, _CMP_EQ_OQ), _mm256_cmp_pd(dy, zero, _CMP_EQ_OQ));
    _mm256_storeu_pd(ox, _mm256_blendv_pd(_mm256_add_pd(cx, _mm256_mul_pd(dx, f)), cx, centre));
    _mm256_storeu_pd(oy, _mm256_blendv_pd(_mm256_add_pd(cy, _mm256_mul_pd(dy, f)), cy, centre));
    return _mm256_movemask_pd(_mm256_cmp_pd(w, zero, _CMP_NEQ_UQ));
}
#endif

// Mapper::observed for n points; ok[i]: point i maps.
void mapPoints(const Mapper& map, int n, const double* X, const double* Y, double* ox, double* oy,
               bool* ok)
{
    int i = 0;
#ifdef QUORVIX_X86
    if (arPathGet() == AR_PATH_AVX2)
        for (; i + 4 <= n; i += 4) {
            const int mapped = mapFourAvx2(map, X + i, Y + i, ox + i, oy + i);
            for (int k = 0; k < 4; k++) ok[i + k] = (mapped >> k) & 1;
        }
#endif
    for (; i < n; i++)
        if (!(ok[i] = map.observed(X[i], Y[i], &ox[i], &oy[i]))) ox[i] = oy[i] = -1.0;
}

// Least-squares plane v = p0 + p1 X + p2 Y through the points, with one pass
// that drops points far from the first fit (a dark shape on the margin, a
// highlight on the ink). False when too few points remain.
constexpr int kLightPoints = 48;  // 4 sides x 12 points

bool fitPlane(const std::array<double, 3>* points, int count, double p[3])
{
    bool keep[kLightPoints];
    std::fill(keep, keep + count, true);
    for (int pass = 0; pass < 2; pass++) {
        double a[3][4] = {};
        int n = 0;
        for (int i = 0; i < count; i++) {
            if (!keep[i]) continue;
            const double row[3] = {1.0, points[i][0] - 105.0, points[i][1] - 105.0};
            for (int r = 0; r < 3; r++) {
                for (int c = 0; c < 3; c++) a[r][c] += row[r] * row[c];
                a[r][3] += row[r] * points[i][2];
            }
            n++;
        }
        if (n < 8) return false;
        for (int c = 0; c < 3; c++) {  // Gauss-Jordan with partial pivoting
            int pivot = c;
            for (int r = c + 1; r < 3; r++)
                if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
            if (std::fabs(a[pivot][c]) < 1e-9) return false;
            for (int k = 0; k < 4; k++) std::swap(a[c][k], a[pivot][k]);
            for (int r = 0; r < 3; r++) {
                if (r == c) continue;
                const double f = a[r][c] / a[c][c];
                for (int k = c; k < 4; k++) a[r][k] -= f * a[c][k];
            }
        }
        for (int r = 0; r < 3; r++) p[r] = a[r][3] / a[r][r];
        if (pass == 1) break;
        double gaps[kLightPoints], sorted[kLightPoints];
        for (int i = 0; i < count; i++) {
            const auto& q = points[i];
            gaps[i] = sorted[i] =
                std::fabs(q[2] - (p[0] + p[1] * (q[0] - 105.0) + p[2] * (q[1] - 105.0)));
        }
        std::nth_element(sorted, sorted + count / 2, sorted + count);
        const double limit = 3.0 * sorted[count / 2] + 2.0;
        for (int i = 0; i < count; i++) keep[i] = gaps[i] <= limit;
    }
    return true;
}

// A shadow's edge across the marker: read around the square, the light of
// the margin (and of the border) is a plane plus a fall along one stretch of
// the sides. The stretch is the one that leaves the least of the light
// unexplained (least squares over every stretch); the edge runs straight
// between its ends.
struct ShadowStep {
    static constexpr int kAround = kLightPoints;
    bool found = false;
    double px = 0, py = 0, nx = 0, ny = 0;  // a point on the edge, its normal towards the stretch
    double ink[4] = {}, paper[4] = {};      // plane (at 105, 105) and the fall on the stretch

    // Plane plus step for the stretch [from, to): beta, and the squared
    // residual (-1 when it cannot be solved). sums: per sample in order, the
    // running sums of 1, x, y and v; whole: over all samples, the products of
    // 1, x, y with each other and with v, then v v.
    struct Sums {
        double run[kAround + 1][4];
        double whole[3][4];  // rows 1, x, y; columns 1, x, y, v
        double vv;
    };
    static void prepare(const std::array<double, 3>* points, Sums* s)
    {
        *s = {};
        for (int k = 0; k < kAround; k++) {
            const double q[4] = {1.0, points[k][0] - 105.0, points[k][1] - 105.0, points[k][2]};
            for (int c = 0; c < 4; c++) s->run[k + 1][c] = s->run[k][c] + q[c];
            for (int r = 0; r < 3; r++)
                for (int c = 0; c < 4; c++) s->whole[r][c] += q[r] * q[c];
            s->vv += q[3] * q[3];
        }
    }
    static double fit(const Sums& s, int from, int to, double beta[4])
    {
        double z[4];  // sums over the stretch of 1, x, y, v
        for (int c = 0; c < 4; c++) z[c] = s.run[to][c] - s.run[from][c];
        double a[4][5] = {{s.whole[0][0], s.whole[0][1], s.whole[0][2], z[0], s.whole[0][3]},
                          {s.whole[1][0], s.whole[1][1], s.whole[1][2], z[1], s.whole[1][3]},
                          {s.whole[2][0], s.whole[2][1], s.whole[2][2], z[2], s.whole[2][3]},
                          {z[0], z[1], z[2], z[0], z[3]}};
        const double rhs[4] = {a[0][4], a[1][4], a[2][4], a[3][4]};
        for (int c = 0; c < 4; c++) {
            int pivot = c;
            for (int r = c + 1; r < 4; r++)
                if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
            if (std::fabs(a[pivot][c]) < 1e-9) return -1.0;
            for (int k = 0; k < 5; k++) std::swap(a[c][k], a[pivot][k]);
            for (int r = 0; r < 4; r++) {
                if (r == c) continue;
                const double f = a[r][c] / a[c][c];
                for (int k = c; k < 5; k++) a[r][k] -= f * a[c][k];
            }
        }
        double explained = 0.0;
        for (int r = 0; r < 4; r++) beta[r] = a[r][4] / a[r][r], explained += beta[r] * rhs[r];
        return std::max(0.0, s.vv - explained);
    }

    // The stretch whose step fits best: every stretch of 3 samples or more
    // (one that wraps past the first sample is the complement of one that
    // does not). The plane's part of the system is the same for all, so
    // each stretch's fit follows from its own sums alone: the step explains
    // (sum of the plane's residuals over the stretch)^2 / (what of the
    // stretch's indicator the plane leaves), a tenth of solving each whole.
    // False when no stretch can be fitted.
    static bool bestStretch(const Sums& s, int* from, int* to)
    {
        const double a00 = s.whole[0][0], a01 = s.whole[0][1], a02 = s.whole[0][2];
        const double a11 = s.whole[1][1], a12 = s.whole[1][2], a22 = s.whole[2][2];
        const double c00 = a11 * a22 - a12 * a12, c01 = a02 * a12 - a01 * a22,
                     c02 = a01 * a12 - a02 * a11;
        const double det = a00 * c00 + a01 * c01 + a02 * c02;
        if (!(std::fabs(det) > 1e-9)) return false;
        // The inverse of the plane's normal matrix, and the plane itself.
        const double i00 = c00 / det, i01 = c01 / det, i02 = c02 / det,
                     i11 = (a00 * a22 - a02 * a02) / det, i12 = (a01 * a02 - a00 * a12) / det,
                     i22 = (a00 * a11 - a01 * a01) / det;
        const double r0 = s.whole[0][3], r1 = s.whole[1][3], r2 = s.whole[2][3];
        const double w0 = i00 * r0 + i01 * r1 + i02 * r2, w1 = i01 * r0 + i11 * r1 + i12 * r2,
                     w2 = i02 * r0 + i12 * r1 + i22 * r2;
        double most = -1.0;
#ifdef QUORVIX_X86
        if (arPathGet() == AR_PATH_AVX2) {
            const double inverse[6] = {i00, i01, i02, i11, i12, i22}, plane[3] = {w0, w1, w2};
            alignas(32) double byColumn[4][kAround + 4] = {};
            for (int k = 0; k <= kAround; k++)
                for (int c = 0; c < 4; c++) byColumn[c][k] = s.run[k][c];
            for (int a = 0; a < kAround; a++) {
                const int first = a + 3, last = std::min(a + kAround - 3, kAround);
                double gains[kAround + 4];
                stretchGainsAvx2(byColumn, a, first, last, inverse, plane, gains);
                for (int b = first; b <= last; b++)
                    if (gains[b - first] > most) most = gains[b - first], *from = a, *to = b;
            }
            return most >= 0.0;
        }
#endif
        for (int a = 0; a < kAround; a++)
            for (int b = a + 3; b <= a + kAround - 3 && b <= kAround; b++) {
                const double z0 = s.run[b][0] - s.run[a][0], z1 = s.run[b][1] - s.run[a][1],
                             z2 = s.run[b][2] - s.run[a][2], z3 = s.run[b][3] - s.run[a][3];
                const double left = z0 - (z0 * (i00 * z0 + i01 * z1 + i02 * z2) +
                                          z1 * (i01 * z0 + i11 * z1 + i12 * z2) +
                                          z2 * (i02 * z0 + i12 * z1 + i22 * z2));
                if (!(left > 1e-9)) continue;
                const double off = z3 - (w0 * z0 + w1 * z1 + w2 * z2);
                const double gain = off * off / left;
                if (gain > most) most = gain, *from = a, *to = b;
            }
        return most >= 0.0;
    }

#ifdef QUORVIX_X86
    // bestStretch's gains of the stretches from a to first..last, four at a
    // time: the same operations in each lane as the plain loop, -infinity
    // where it skips the stretch.
    __attribute__((target("avx2"))) static void stretchGainsAvx2(
        const double (*byColumn)[kAround + 4], int a, int first, int last, const double inverse[6],
        const double plane[3], double* gains)
    {
        const __m256d i00 = _mm256_set1_pd(inverse[0]), i01 = _mm256_set1_pd(inverse[1]),
                      i02 = _mm256_set1_pd(inverse[2]), i11 = _mm256_set1_pd(inverse[3]),
                      i12 = _mm256_set1_pd(inverse[4]), i22 = _mm256_set1_pd(inverse[5]);
        const __m256d w0 = _mm256_set1_pd(plane[0]), w1 = _mm256_set1_pd(plane[1]),
                      w2 = _mm256_set1_pd(plane[2]);
        const __m256d least = _mm256_set1_pd(1e-9), none = _mm256_set1_pd(-HUGE_VAL);
        __m256d at[4];
        for (int c = 0; c < 4; c++) at[c] = _mm256_set1_pd(byColumn[c][a]);
        for (int b = first; b <= last; b += 4) {
            const __m256d z0 = _mm256_sub_pd(_mm256_loadu_pd(byColumn[0] + b), at[0]),
                          z1 = _mm256_sub_pd(_mm256_loadu_pd(byColumn[1] + b), at[1]),
                          z2 = _mm256_sub_pd(_mm256_loadu_pd(byColumn[2] + b), at[2]),
                          z3 = _mm256_sub_pd(_mm256_loadu_pd(byColumn[3] + b), at[3]);
            const __m256d t0 = _mm256_add_pd(
                              _mm256_add_pd(_mm256_mul_pd(i00, z0), _mm256_mul_pd(i01, z1)),
                              _mm256_mul_pd(i02, z2)),
                          t1 = _mm256_add_pd(
                              _mm256_add_pd(_mm256_mul_pd(i01, z0), _mm256_mul_pd(i11, z1)),
                              _mm256_mul_pd(i12, z2)),
                          t2 = _mm256_add_pd(
                              _mm256_add_pd(_mm256_mul_pd(i02, z0), _mm256_mul_pd(i12, z1)),
                              _mm256_mul_pd(i22, z2));
            const __m256d left = _mm256_sub_pd(
                z0, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(z0, t0), _mm256_mul_pd(z1, t1)),
                                  _mm256_mul_pd(z2, t2)));
            const __m256d off = _mm256_sub_pd(
                z3, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(w0, z0), _mm256_mul_pd(w1, z1)),
                                  _mm256_mul_pd(w2, z2)));
            const __m256d gain = _mm256_div_pd(_mm256_mul_pd(off, off), left);
            _mm256_storeu_pd(gains + b - first,
                             _mm256_blendv_pd(none, gain, _mm256_cmp_pd(left, least, _CMP_GT_OQ)));
        }
    }
#endif

    // points in order around the square (as sampled: sides 0..3, each along u).
    void set(const std::array<double, 3>* inkPoints, const std::array<double, 3>* paperPoints,
             const double paperPlane[3])
    {
        double planeSquares = 0.0;
        for (int k = 0; k < kAround; k++) {
            const auto& q = paperPoints[k];
            const double e = q[2] - (paperPlane[0] + paperPlane[1] * (q[0] - 105.0) +
                                     paperPlane[2] * (q[1] - 105.0));
            planeSquares += e * e;
        }
        // Paper that the plane follows to within 4 % needs no edge (nor
        // paper no brighter than black).
        if (!(paperPlane[0] > 0.0) || planeSquares < kAround * std::pow(0.04 * paperPlane[0], 2))
            return;
        Sums paperSums, inkSums;
        prepare(paperPoints, &paperSums);
        int from = 0, to = 0;
        if (!bestStretch(paperSums, &from, &to)) return;
        const double least = fit(paperSums, from, to, paper);
        if (least < 0.0) return;
        // A real edge: most of what the plane left, and a fall of a sixth of the light or more.
        if (least > 0.4 * planeSquares || !(std::fabs(paper[3]) >= paperPlane[0] / 6.0)) return;
        prepare(inkPoints, &inkSums);
        if (fit(inkSums, from, to, ink) < 0.0) return;
        // Ends of the stretch: between its first sample and the one before, its last and the one after.
        const auto& a0 = paperPoints[(from + kAround - 1) % kAround];
        const auto& a1 = paperPoints[from];
        const auto& b0 = paperPoints[to - 1];
        const auto& b1 = paperPoints[to % kAround];
        // Where the fall is half done between them, as far as the two samples tell.
        auto half = [&](const std::array<double, 3>& lit, const std::array<double, 3>& shaded) {
            auto fallen = [&](const std::array<double, 3>& q) {
                return (q[2] - (paper[0] + paper[1] * (q[0] - 105.0) + paper[2] * (q[1] - 105.0))) /
                       paper[3];
            };
            const double f0 = fallen(lit), f1 = fallen(shaded);
            const double t = f1 - f0 > 0.2 ? std::clamp((0.5 - f0) / (f1 - f0), 0.0, 1.0) : 0.5;
            return std::array<double, 2>{lit[0] + t * (shaded[0] - lit[0]),
                                         lit[1] + t * (shaded[1] - lit[1])};
        };
        const auto e = half(a0, a1), f = half(b1, b0);
        const double ex = e[0], ey = e[1], fx = f[0], fy = f[1];
        const double length = std::hypot(fx - ex, fy - ey);
        if (length < 1.0) return;
        px = ex, py = ey, nx = -(fy - ey) / length, ny = (fx - ex) / length;
        const auto& mid = paperPoints[(from + to) / 2];
        if ((mid[0] - px) * nx + (mid[1] - py) * ny < 0) nx = -nx, ny = -ny;
        found = true;
    }
    // Ink or paper level at a point: the edge is placed to within a sample's
    // spacing, so the fall is blended in over about that.
    double level(const double beta[4], double X, double Y) const
    {
        const double share = std::clamp(0.5 + ((X - px) * nx + (Y - py) * ny) / 0.8, 0.0, 1.0);
        return beta[0] + beta[1] * (X - 105.0) + beta[2] * (Y - 105.0) + beta[3] * share;
    }
};

// Blur of the marker in cells, from the step between the white margin and
// the black border: the spread of the averaged profile's slope across the
// outer edge, in pattern units, over the width of a cell. Negative when the
// profile shows no clear step.
double edgeBlurCells(const uint8_t* frame, const Mapper& map, int axis)
{
    constexpr int kSteps = 19, kAlongEdge = 6;
    constexpr double kFrom = 99.0, kTo = 101.25;
    double profile[kSteps] = {};
    int lines = 0;
    for (int side = axis; side < 4; side += 2) {
        for (int i = 0; i < kAlongEdge; i++) {
            const double u = 101.5 + 7.0 * (i + 0.5) / kAlongEdge;
            double line[kSteps], X[kSteps], Y[kSteps], ox[kSteps], oy[kSteps];
            bool mapped[kSteps];
            for (int k = 0; k < kSteps; k++) {
                const double d = kFrom + (kTo - kFrom) * k / (kSteps - 1);
                X[k] = side == 0 ? u : side == 1 ? 210.0 - d : side == 2 ? 210.0 - u : d;
                Y[k] = side == 0 ? d : side == 1 ? u : side == 2 ? 210.0 - d : 210.0 - u;
            }
            mapPoints(map, kSteps, X, Y, ox, oy, mapped);
            double c[kSteps][3];
            bool onFrame[kSteps];
            coloursAt(frame, kSteps, ox, oy, c, onFrame);
            bool ok = true;
            for (int k = 0; k < kSteps && ok; k++) {
                ok = mapped[k] && onFrame[k];
                line[k] = ok ? (c[k][0] + c[k][1] + c[k][2]) / 3.0 : 0.0;
            }
            if (!ok) continue;
            for (int k = 0; k < kSteps; k++) profile[k] += line[k];
            lines++;
        }
    }
    if (lines < 6) return -1.0;
    double weight = 0.0, first = 0.0, second = 0.0;
    const double step = (kTo - kFrom) / (kSteps - 1);
    for (int k = 0; k + 1 < kSteps; k++) {
        const double fall = std::max(0.0, (profile[k] - profile[k + 1]) / lines);
        const double d = kFrom + step * (k + 0.5);
        weight += fall, first += fall * d, second += fall * d * d;
    }
    if (weight < 12.0) return -1.0;
    const double mean = first / weight;
    const double variance = std::max(0.0, second / weight - mean * mean);
    return std::sqrt(variance) / (5.0 / AR_PATTERN_SIDE);
}

// A look-alike (a C for an E, a D for a B) matches well overall and fails
// in one place: a stroke missing or added. Within patches of 6 x 6 cells,
// each with its own mean removed, the share of the patch's detail that the
// fit leaves unexplained; the worst patch of those holding detail.
constexpr int kPatchSum = AR_PATTERN_SIDE + 1;  // prefix sums' side
constexpr int kPatchQuantities = 12;            // 2 x 3 channels, p p, t t, p t; padded to 4s

// A cell's quantities: each channel of the picture and of the fit, then p p,
// t t and p t over the channels.
inline void cellQuantities(const float* picture, const float* templ, int channels, double scale,
                           int cell, double* q)
{
    for (int c = 0; c < channels; c++) {
        const int e = cell * channels + c;
        const double p = picture[e], t = scale * templ[e];
        q[c] = p, q[channels + c] = t;
        q[2 * channels] += p * p, q[2 * channels + 1] += t * t, q[2 * channels + 2] += p * t;
    }
}

// Prefix sums of the quantities over the cells (row and column 0 cleared).
void prefixSums(const float* picture, const float* templ, int channels, double scale,
                double (*sums)[kPatchSum][kPatchQuantities])
{
    const int quantities = 2 * channels + 3;
    for (int row = 0; row < AR_PATTERN_SIDE; row++)
        for (int col = 0; col < AR_PATTERN_SIDE; col++) {
            double q[kPatchQuantities] = {};
            cellQuantities(picture, templ, channels, scale, row * AR_PATTERN_SIDE + col, q);
            for (int k = 0; k < quantities; k++)
                sums[row + 1][col + 1][k] =
                    q[k] + sums[row][col + 1][k] + sums[row + 1][col][k] - sums[row][col][k];
        }
}

#ifdef QUORVIX_X86
// The same, all quantities of a cell at once, four to a vector: each lane
// adds and subtracts as the plain loop does.
__attribute__((target("avx2"))) void prefixSumsAvx2(const float* picture, const float* templ,
                                                    int channels, double scale,
                                                    double (*sums)[kPatchSum][kPatchQuantities])
{
    for (int row = 0; row < AR_PATTERN_SIDE; row++)
        for (int col = 0; col < AR_PATTERN_SIDE; col++) {
            alignas(32) double q[kPatchQuantities] = {};
            cellQuantities(picture, templ, channels, scale, row * AR_PATTERN_SIDE + col, q);
            const double *up = sums[row][col + 1], *left = sums[row + 1][col],
                         *upLeft = sums[row][col];
            double* to = sums[row + 1][col + 1];
            for (int k = 0; k < kPatchQuantities; k += 4)
                _mm256_storeu_pd(to + k,
                                 _mm256_sub_pd(_mm256_add_pd(_mm256_add_pd(_mm256_load_pd(q + k),
                                                                           _mm256_loadu_pd(up + k)),
                                                             _mm256_loadu_pd(left + k)),
                                               _mm256_loadu_pd(upLeft + k)));
        }
}
#endif

double patchMismatch(const float* picture, const float* templ, int channels, double scale,
                     double noiseVar)
{
    constexpr int kPatch = 6, kStep = 2, kCount = (AR_PATTERN_SIDE - kPatch) / kStep + 1,
                  kSum = kPatchSum;
    constexpr int kQuantities = kPatchQuantities;
    static_assert(kQuantities >= 2 * 3 + 3, "room for three channels");
    const int quantities = 2 * channels + 3;
    // Sums over any patch from prefix sums; only their zero row and column
    // need clearing.
    double sums[kSum][kSum][kQuantities];
    for (int i = 0; i < kSum; i++)
        for (int k = 0; k < kQuantities; k++) sums[0][i][k] = sums[i][0][k] = 0.0;
#ifdef QUORVIX_X86
    if (arPathGet() == AR_PATH_AVX2)
        prefixSumsAvx2(picture, templ, channels, scale, sums);
    else
#endif
        prefixSums(picture, templ, channels, scale, sums);
    double energy[kCount][kCount], residual[kCount][kCount], total = 0.0;
    constexpr double kCells = kPatch * kPatch;
    for (int py = 0; py < kCount; py++)
        for (int px = 0; px < kCount; px++) {
            const int y0 = py * kStep, x0 = px * kStep, y1 = y0 + kPatch, x1 = x0 + kPatch;
            double q[kQuantities] = {};
            for (int k = 0; k < quantities; k++)
                q[k] = sums[y1][x1][k] - sums[y0][x1][k] - sums[y1][x0][k] + sums[y0][x0][k];
            // Each with the patch's own mean (per channel) removed.
            double pp = q[2 * channels], tt = q[2 * channels + 1], pt = q[2 * channels + 2];
            for (int c = 0; c < channels; c++) {
                pp -= q[c] * q[c] / kCells;
                tt -= q[channels + c] * q[channels + c] / kCells;
                pt -= q[c] * q[channels + c] / kCells;
            }
            // The sensor's noise is in every patch of a true marker too: its
            // expected share is taken out of both before judging the fit.
            const double noise = noiseVar * (kCells - 1.0) * channels;
            energy[py][px] = std::max(pp - noise, 0.0) + tt;
            residual[py][px] = std::max(pp + tt - 2.0 * pt - noise, 0.0);
            total += pp + tt;
        }
    // Patches of plain paper hold only noise; their share says nothing.
    const double least = 0.25 * total / (kCount * kCount);
    double worst = 0.0;
    for (int py = 0; py < kCount; py++)
        for (int px = 0; px < kCount; px++)
            if (energy[py][px] >= least) worst = std::max(worst, residual[py][px] / energy[py][px]);
    return worst;
}

}  // namespace

namespace {

// Least whole-view score for a second look: what scores less resembles no
// pattern in any view.
constexpr double kSecondLook = 0.3;
// Most root mean square of the levelled inner cells, grey levels, for which
// the inner view is tried: white cards with a few small marks stay under 20,
// photographs start from about 30; ink glyphs, whose look-alikes only the
// whole view's patches tell apart, lie at 70 and more by their ink's cover.
constexpr double kFaintDetail = 45.0;
// Least and most share of its pattern's inner spread that a faint picture's
// levelled inner cells keep for the second look's match to stand
// (asRichAsItsPattern).
constexpr double kAsRich = 0.65, kAsRichMost = 1.5;

// Whether the matched scores name their best pattern and turn.
bool acceptedMatch(const arPatternMatchScores& s, double accept, double otherLead, double turnLead)
{
    // A picture matched only by blurred patterns holds less to tell patterns
    // apart by, and vague strangers reach higher scores there: the level asked
    // for rises with the blur (0.88 from 0.9 cells on for accept 0.7).
    const double strength = std::min(1.0, s.blur / 0.9);
    const double floor = accept + (1.0 - accept) * 0.6 * strength * strength;
    const double gap = 1.0 - s.best;
    // True markers, small, blurred and noisy, leave under 0.2 of a patch
    // unexplained; a look-alike's missing or extra stroke well over 0.5.
    // Over-exposed, the sensor cuts the paper off and thin strokes fade
    // unevenly, so true markers leave up to 0.7 in one patch; those fit
    // at 0.9 or better overall, which look-alikes (0.84-0.87) and strangers
    // do not reach.
    constexpr double kPatchMismatch = 0.4, kClippedPatchMismatch = 0.75, kClippedFit = 0.9;
    const bool clipped = s.clipped >= 0.25 && s.best >= kClippedFit;
    return s.best >= floor && 1.0 - s.other >= otherLead * gap && 1.0 - s.turn >= turnLead * gap &&
           s.patch <= (clipped ? kClippedPatchMismatch : kPatchMismatch);
}

// What a second look at the inner view is judged by: the caller's levels.
struct Acceptance {
    double accept, otherLead, turnLead;
};

bool acceptedWhole(const arPatternMatchScores& s, double accept, double otherLead,
                   double turnLead);
bool colourMayDecide(const arPatternMatchScores& s, double accept, double otherLead,
                     double turnLead);
double colourAgreement(const float* picture, const float* fit);

// Whether the patch check can still decide: every rule asks for a patch at
// most some level, so a fit they refuse with a perfect patch is refused
// whatever the patch is, and the check, a sixth of the score's cost, is skipped.
bool patchDecides(arPatternMatchScores s, const Acceptance& a)
{
    s.patch = 0.0;
    return acceptedWhole(s, a.accept, a.otherLead, a.turnLead);
}

// What the patch check needs of a scored view: the picture as scored, the
// pair of blurs that fitted best and the noise of one element.
struct ScoredView {
    alignas(32) float picture[AR_PATTERN_COLOUR_SIZE];
    int pair = 0;
    double noiseVar = 0.0;
};

// The matched score of the whole picture. Given acceptance and inScores,
// also of its inner view (into inScores, *inScored telling whether it was
// scored) when the whole one is scored but not accepted and the picture is
// faint; both views share the sampled cells and the light fit.
int scoreMatched(const uint8_t* frame, const double distortion[4], const double corners[4][2],
                 arPatternMatchScores* scores, double* faintness = nullptr,
                 const Acceptance* acceptance = nullptr, arPatternMatchScores* inScores = nullptr,
                 bool* inScored = nullptr)
{
    if (inScored) *inScored = false;
    if (scores == nullptr) return -1;
    *scores = {-1, -1, -1.0, -1.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
    if (frame == nullptr || distortion == nullptr || corners == nullptr) return -1;
    const arPatternTableState& t = arPatternTable;
    if (t.patternCount <= 0) return -1;
    Mapper map;
    map.distortion = distortion;
    if (arPatternMapping(kSquare, corners, map.m) < 0) return -1;

    // Averaging as wide as a cell: its side in pixels from the marker's sides.
    double perimeter = 0.0;
    for (int k = 0; k < 4; k++)
        perimeter += std::hypot(corners[(k + 1) % 4][0] - corners[k][0],
                                corners[(k + 1) % 4][1] - corners[k][1]);
    const double cellPixels = perimeter / 4.0 / 2.0 / AR_PATTERN_SIDE;
    // One bilinear sample blends four pixels, enough for a cell of up to
    // three; wider cells get two by two, which keeps fine print from
    // aliasing. More, or averaging smaller cells, scored no better on our
    // letter sets and doubled the cost.
    const int sub = cellPixels >= 3.0 ? 2 : 1;

    // The light across the marker: ink from the middle of the border, paper
    // from just outside it.
    const bool grey = arSettingsInForce().patternMatchMode != 0;
    std::array<double, 3> ink[kLightPoints], paper[kLightPoints];
    int inkCount = 0, paperCount = 0;
    constexpr int kAlong = kLightPoints / 4;
    // The sensor's noise, from second differences of neighbouring samples
    // along each line: the light changes too slowly along a side to show in
    // them. Per channel when the colours are matched, as each has its own.
    double bends[8 * (kAlong - 2) * 3];
    int bendCount = 0;
    constexpr double kClipped = 250.0;  // paper this bright is cut off by the sensor
    int paperClipped = 0;
    for (int side = 0; side < 4; side++) {
        for (int pass = 0; pass < 2; pass++) {
            double line[kAlong][3], lineX[kAlong], lineY[kAlong], lineOX[kAlong], lineOY[kAlong];
            bool mapped[kAlong];
            for (int i = 0; i < kAlong; i++) {
                const double u = 100.6 + 8.8 * (i + 0.5) / kAlong;
                const double d =
                    pass ? 101.25 : 99.4;  // distance into the square from its side 100
                lineX[i] = side == 0 ? u : side == 1 ? 210.0 - d : side == 2 ? 210.0 - u : d;
                lineY[i] = side == 0 ? d : side == 1 ? u : side == 2 ? 210.0 - d : 210.0 - u;
            }
            mapPoints(map, kAlong, lineX, lineY, lineOX, lineOY, mapped);
            bool onFrame[kAlong];
            coloursAt(frame, kAlong, lineOX, lineOY, line, onFrame);
            bool whole = true;
            for (int i = 0; i < kAlong; i++) {
                const double X = lineX[i], Y = lineY[i];
                const bool ok = mapped[i] && onFrame[i];
                whole = whole && ok;
                if (!ok) continue;
                const double v = (line[i][0] + line[i][1] + line[i][2]) / 3.0;
                if (pass)
                    ink[inkCount++] = {X, Y, v};
                else
                    paper[paperCount++] = {X, Y, v};
                if (!pass && std::max({line[i][0], line[i][1], line[i][2]}) >= kClipped)
                    paperClipped++;
            }
            if (!whole) continue;
            for (int i = 1; i + 1 < kAlong; i++)
                for (int c = 0; c < 3; c++) {
                    if (grey) {
                        const double a = line[i - 1][0] + line[i - 1][1] + line[i - 1][2];
                        const double b = line[i][0] + line[i][1] + line[i][2];
                        const double e = line[i + 1][0] + line[i + 1][1] + line[i + 1][2];
                        bends[bendCount++] = std::fabs(a - 2.0 * b + e) / 3.0;
                        break;
                    }
                    bends[bendCount++] =
                        std::fabs(line[i - 1][c] - 2.0 * line[i][c] + line[i + 1][c]);
                }
        }
    }
    // Median of |second difference| of a normal variable: 0.6745 sqrt(6) sigma.
    double sensorNoise = 0.0;
    if (bendCount >= 8) {
        std::nth_element(bends, bends + bendCount / 2, bends + bendCount);
        sensorNoise = bends[bendCount / 2] / (0.6745 * std::sqrt(6.0));
    }
    double inkPlane[3], paperPlane[3];
    const bool level = fitPlane(ink, inkCount, inkPlane) && fitPlane(paper, paperCount, paperPlane);
    // With every sample of both lines on the frame, a shadow's edge can be placed.
    const bool sides = level && inkCount == kLightPoints && paperCount == kLightPoints;

    const int channels = grey ? 1 : 3;
    const int size = AR_PATTERN_GREY_SIZE * channels;
    // Ink and paper levels at every cell: from the planes alone, and with a shadow's edge.
    double cells[AR_PATTERN_GREY_SIZE][3], black[2][AR_PATTERN_GREY_SIZE],
        span[2][AR_PATTERN_GREY_SIZE];
    double spanMin[2] = {1e9, 1e9};
    // The cells' corners in the frame; points inside a cell are placed
    // between its corners, which within one cell is as good as the mapping.
    double gridX[kGrid][kGrid], gridY[kGrid][kGrid];
    {
        double X[kGrid * kGrid], Y[kGrid * kGrid];
        bool mapped[kGrid * kGrid];
        for (int row = 0; row < kGrid; row++)
            for (int col = 0; col < kGrid; col++) {
                X[row * kGrid + col] = 102.5 + 5.0 * col / AR_PATTERN_SIDE;
                Y[row * kGrid + col] = 102.5 + 5.0 * row / AR_PATTERN_SIDE;
            }
        mapPoints(map, kGrid * kGrid, X, Y, &gridX[0][0], &gridY[0][0], mapped);
        for (bool ok : mapped)
            if (!ok) return -1;
    }
#ifdef QUORVIX_X86
    if (arPathGet() == AR_PATH_AVX2)
        sampleCellsAvx2(frame, gridX, gridY, sub, cells);
    else
#endif
        sampleCells(frame, gridX, gridY, sub, cells);
    for (int row = 0; row < AR_PATTERN_SIDE; row++) {
        for (int col = 0; col < AR_PATTERN_SIDE; col++) {
            const double X = 102.5 + 5.0 * (col + 0.5) / AR_PATTERN_SIDE;
            const double Y = 102.5 + 5.0 * (row + 0.5) / AR_PATTERN_SIDE;
            if (level) {
                const int e = row * AR_PATTERN_SIDE + col;
                black[0][e] = inkPlane[0] + inkPlane[1] * (X - 105.0) + inkPlane[2] * (Y - 105.0);
                span[0][e] = paperPlane[0] + paperPlane[1] * (X - 105.0) +
                             paperPlane[2] * (Y - 105.0) - black[0][e];
                spanMin[0] = std::min(spanMin[0], span[0][e]);
            }
        }
    }
    // Levels the sampled cells with one light model and scores them.
    // The least root mean square of the levelled inner cells over the light
    // models tried, grey levels.
    double innerRms = 1e9;
    bool inner = false;  // the view being scored
    auto scoreLevelled = [&](const double(*sampled)[3], bool level, const double* black,
                             const double* span, double spanMin, arPatternMatchScores* out,
                             ScoredView* view) -> int {
        *out = {-1, -1, -1.0, -1.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
        alignas(32) double input[AR_PATTERN_COLOUR_SIZE];
        // A cell averages sub x sub samples, each as noisy as those on the sides.
        double cellNoise = sensorNoise / sub;
        // With too little step between ink and paper somewhere, levelling would
        // only amplify noise: the picture is then taken as it is.
        const bool levelled = level && spanMin >= 12.0;
        if (levelled) {
            double spanMean = 0.0;
            for (int e = 0; e < AR_PATTERN_GREY_SIZE; e++)
                spanMean += span[e] / AR_PATTERN_GREY_SIZE;
            cellNoise *= 255.0 / spanMean;
        }
        // Levelled and inverted in one pass over the cells.
        double mean = 0.0;
        for (int e = 0; e < AR_PATTERN_GREY_SIZE; e++) {
            double cell[3] = {sampled[e][0], sampled[e][1], sampled[e][2]};
            if (levelled)
                for (int c = 0; c < 3; c++) cell[c] = 255.0 * (cell[c] - black[e]) / span[e];
            if (grey) {
                input[e] = -(cell[0] + cell[1] + cell[2]) / 3.0;
                mean += input[e];
            } else {
                for (int c = 0; c < 3; c++) input[e * 3 + c] = -cell[c], mean += input[e * 3 + c];
            }
        }
        mean /= size;
        double squares = 0.0;
        for (int e = 0; e < size; e++) {
            input[e] -= mean;
            squares += input[e] * input[e];
        }
        const double norm = std::sqrt(squares);
        if (!(norm > 0.0)) return -1;
        float* picture = view->picture;
        scaleToFloats(input, norm, size, picture);
        double noiseVar = (cellNoise / norm) * (cellNoise / norm);
        // Only a faint picture is outweighed by the ring: how faint this one
        // is, for the whole view to tell whether a second look may help.
        const double rms = innerSpread(input, channels);
        innerRms = std::min(innerRms, rms);
        if (inner) {
            const double kept = innerView(picture, channels);
            if (!(kept > 0.0) || rms > kFaintDetail) return -1;
            noiseVar /= kept * kept;
        }

        // The pairs of levels an even blur of the camera gives this marker: the
        // cells' width in pixels along rows (columns 0..15) and along columns.
        const double cellCols =
            (std::hypot(corners[1][0] - corners[0][0], corners[1][1] - corners[0][1]) +
             std::hypot(corners[2][0] - corners[3][0], corners[2][1] - corners[3][1])) /
            4.0 / AR_PATTERN_SIDE;
        const double cellRows =
            (std::hypot(corners[3][0] - corners[0][0], corners[3][1] - corners[0][1]) +
             std::hypot(corners[2][0] - corners[1][0], corners[2][1] - corners[1][1])) /
            4.0 / AR_PATTERN_SIDE;
        auto nearest = [](double sigma) {
            int best = 0;
            for (int l = 1; l < kLevels; l++)
                if (std::fabs(kLevelSigma[l] - sigma) < std::fabs(kLevelSigma[best] - sigma))
                    best = l;
            return best;
        };
        bool wanted[kPairs] = {};
        for (double pixels : {0.0, 0.4, 0.7, 1.0, 1.3, 1.7, 2.2, 2.8}) {
            const int rows = nearest(pixels / std::max(cellRows, 0.25)),
                      cols = nearest(pixels / std::max(cellCols, 0.25));
            wanted[rows * kLevels + cols] = true;
        }
        // In increasing order; pair 0 (no blur) is always among them. Only
        // these are scored, and only these are read.
        int pairs[kPairs], pairCount = 0;
        for (int pair = 0; pair < kPairs; pair++)
            if (wanted[pair]) pairs[pairCount++] = pair;
        refreshBlurred();
        double score[AR_PATTERN_MAX][4][kPairs];
        for (int s = 0; s < AR_PATTERN_MAX; s++) {
            if (t.slotState[s] != AR_PATTERN_ACTIVE) continue;
            const float* templ[4 * kPairs];
            double* into[4 * kPairs];
            int count = 0;
            for (int o = 0; o < 4; o++)
                for (int k = 0; k < pairCount; k++)
                    templ[count] = blurred.at(s, o, pairs[k], inner),
                    into[count++] = &score[s][o][pairs[k]];
            dots(picture, templ, into, count, size);
        }
        int bestPair = 0;
        double bestAny = -2.0;
        double limit[2] = {kLevelSigma[kLevels - 1], kLevelSigma[kLevels - 1]};  // rows, columns
        for (int pass = 0; pass < 2; pass++) {
            bestAny = -2.0;
            bool allowed[kPairs];
            for (int pair = 0; pair < kPairs; pair++)
                allowed[pair] = kLevelSigma[pair / kLevels] <= limit[0] &&
                                kLevelSigma[pair % kLevels] <= limit[1];
            for (int s = 0; s < AR_PATTERN_MAX; s++) {
                if (t.slotState[s] != AR_PATTERN_ACTIVE) continue;
                for (int o = 0; o < 4; o++)
                    for (int k = 0; k < pairCount; k++) {
                        const int pair = pairs[k];
                        if (allowed[pair] && score[s][o][pair] > bestAny)
                            bestAny = score[s][o][pair], bestPair = pair;
                    }
            }
            // Patterns blurred well beyond the marker's own edges would make vague
            // pictures (a stranger among them) look like any pattern, so a strong
            // blur must be seen at the edges too; nothing that weak is ever
            // accepted, so its blur need not be known.
            const bool strong =
                kLevelSigma[bestPair / kLevels] > 0.5 || kLevelSigma[bestPair % kLevels] > 0.5;
            if (pass == 1 || !strong || bestAny < 0.5) break;
            // Sides 0 and 2 run along rows and show the blur across rows; 1 and 3 across columns.
            for (int axis = 0; axis < 2; axis++) {
                const double edge = edgeBlurCells(frame, map, axis);
                if (edge >= 0.0) limit[axis] = std::max(0.5, edge + 0.4);
            }
        }
        if (bestAny < -1.5) return -1;
        for (int s = 0; s < AR_PATTERN_MAX; s++) {
            if (t.slotState[s] != AR_PATTERN_ACTIVE) continue;
            for (int o = 0; o < 4; o++) {
                const double v = score[s][o][bestPair];
                if (out->patternId < 0 || v > out->best) {
                    out->patternId = s, out->direction = o, out->best = v;
                }
            }
        }
        for (int s = 0; s < AR_PATTERN_MAX; s++) {
            if (t.slotState[s] != AR_PATTERN_ACTIVE) continue;
            for (int o = 0; o < 4; o++) {
                const double v = score[s][o][bestPair];
                if (s == out->patternId && o != out->direction) out->turn = std::max(out->turn, v);
                if (s != out->patternId) out->other = std::max(out->other, v);
            }
        }
        out->blur = 0.5 * (kLevelSigma[bestPair / kLevels] + kLevelSigma[bestPair % kLevels]);
        out->noise = std::sqrt(noiseVar);
        view->pair = bestPair;
        view->noiseVar = noiseVar;
        return 0;
    };

    auto look = [&](arPatternMatchScores* scores) -> int {
        ShadowStep shadow;
        spanMin[1] = 1e9;
        // The light is taken as the planes give it; where they leave much of the
        // margin's light unexplained and the picture already resembles a pattern,
        // also as a plane with a shadow's edge, and the better fit kept. In the
        // inner view the edge, once found, is kept: a faint picture levelled
        // wrongly fits a pattern of full range better than its own.
        if (inner && sides) shadow.set(ink, paper, paperPlane);
        ScoredView planes, stepped;
        const ScoredView* kept = &planes;
        if (!shadow.found &&
            scoreLevelled(cells, level, black[0], span[0], spanMin[0], scores, &planes) < 0)
            return -1;
        constexpr double kResembles = 0.5;  // far below any acceptance; clutter mostly scores less
        if (!inner && sides && scores->best >= kResembles) shadow.set(ink, paper, paperPlane);
        if (shadow.found) {
            for (int row = 0; row < AR_PATTERN_SIDE; row++)
                for (int col = 0; col < AR_PATTERN_SIDE; col++) {
                    const int e = row * AR_PATTERN_SIDE + col;
                    const double X = 102.5 + 5.0 * (col + 0.5) / AR_PATTERN_SIDE;
                    const double Y = 102.5 + 5.0 * (row + 0.5) / AR_PATTERN_SIDE;
                    black[1][e] = shadow.level(shadow.ink, X, Y);
                    span[1][e] = shadow.level(shadow.paper, X, Y) - black[1][e];
                    spanMin[1] = std::min(spanMin[1], span[1][e]);
                }
            arPatternMatchScores steppedScores;
            const bool scored = scoreLevelled(cells, level, black[1], span[1], spanMin[1],
                                              &steppedScores, &stepped) == 0;
            if (scored && (inner || steppedScores.best > scores->best))
                *scores = steppedScores, kept = &stepped;
            if (!scored && inner) return -1;
        }
        scores->clipped = static_cast<double>(paperClipped) / kLightPoints;
        if (scores->patternId < 0) return -1;
        const float* fit = blurred.at(scores->patternId, scores->direction, kept->pair, inner);
        // The colours are compared only where the rules that do not compare
        // them refuse the fit: first where they would whatever the patch is,
        // which saves the patch check unless the colours agree.
        const bool colourful = !inner && channels == 3 && acceptance;
        auto colourAsked = [&] {
            return colourMayDecide(*scores, acceptance->accept, acceptance->otherLead,
                                   acceptance->turnLead);
        };
        bool colourCompared = false;
        if (colourful && !patchDecides(*scores, *acceptance) && colourAsked())
            scores->colour = colourAgreement(kept->picture, fit), colourCompared = true;
        // Unknown (NaN, which no rule takes) where the rules refuse the fit anyway.
        scores->patch =
            acceptance == nullptr || patchDecides(*scores, *acceptance)
                ? patchMismatch(kept->picture, fit, channels, scores->best, kept->noiseVar)
                : NAN;
        if (colourful && !colourCompared &&
            !acceptedWhole(*scores, acceptance->accept, acceptance->otherLead,
                           acceptance->turnLead) &&
            colourAsked())
            scores->colour = colourAgreement(kept->picture, fit);
        return 0;
    };
    const int whole = look(scores);
    if (faintness) *faintness = innerRms;
    // A second look at the inner view, only for faint pictures the whole one
    // leaves unnamed, and not for one too flat for any pattern's inner view
    // to stand (asRichAsItsPattern would refuse whatever it matched).
    if (whole == 0 && acceptance && inScores && inScored &&
        !acceptedMatch(*scores, acceptance->accept, acceptance->otherLead, acceptance->turnLead) &&
        scores->best >= kSecondLook && innerRms <= kFaintDetail &&
        innerRms >= kAsRich * blurred.leastInnerSpread) {
        inner = true;
        *inScores = {-1, -1, -1.0, -1.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
        *inScored = look(inScores) == 0;
    }
    return whole;
}

}  // namespace

extern "C" int arPatternScoreMatched(const uint8_t* frame, const double distortion[4],
                                     const double corners[4][2], arPatternMatchScores* scores)
{
    return scoreMatched(frame, distortion, corners, scores);
}

namespace {

// Share of a pattern's cells in the middle half of its range of darkness: a
// photograph's shading fills it, the ink and paper of a glyph or a shape
// leave it nearly empty but for their edges.
double midTones(int slot, int turn)
{
    const arPatternTableState& t = arPatternTable;
    const bool grey = arSettingsInForce().patternMatchMode != 0;
    const int size = grey ? AR_PATTERN_GREY_SIZE : AR_PATTERN_COLOUR_SIZE;
    const int32_t* templ = grey ? t.greyTemplate[slot][turn] : t.colourTemplate[slot][turn];
    const auto range = std::minmax_element(templ, templ + size);
    const double lo = *range.first, span = static_cast<double>(*range.second) - lo;
    if (!(span > 0.0)) return 0.0;
    int mid = 0;
    for (int e = 0; e < size; e++) {
        const double v = (templ[e] - lo) / span;
        mid += v > 0.25 && v < 0.75;
    }
    return static_cast<double>(mid) / size;
}

// Whether a faint picture's inner view may be the pattern it matched: once
// levelled, a true marker keeps most of its pattern's spread (0.7-1.2 of it,
// blurred, on our photographs); a nearly flat square, the inside of a binary
// marker, matches a rich pattern's inner view by its noise with a tenth to a
// third of it, and a light square framed in dark in the background matched
// a photograph's with 0.5-0.6. A picture far richer than the pattern (another
// photograph taken for the nearly blank cards, 1.7 times) is not it either.
bool asRichAsItsPattern(double faintness, const arPatternMatchScores& in)
{
    const double spread = blurred.spread[in.patternId][in.direction];
    return faintness >= kAsRich * spread && faintness <= kAsRichMost * spread;
}

// Whether the inner view's fit is sharp enough to name a faint picture: its
// few small marks are what tells one from another, and blurred by a cell or
// more they are spread into the paper. What such a fit matches is the smooth
// shading left, which any smooth picture has: smooth strangers, binned and
// smeared, and the flat inside of a binary marker were named as photographs
// at 1.55-1.8 cells. Most true markers read here at 0.9 cells and less; the
// few read at 1.1-1.55 are lost (a lead over the pattern's own turns kept
// them, but let smooth strangers through).
bool sharpEnoughForInnerView(const arPatternMatchScores& in)
{
    constexpr double kBlurred = 1.0;  // cells
    return in.blur < kBlurred;
}

// A photograph that the patch check alone refuses, far ahead of every other
// pattern and of its own turns. JPEG at 50-75 and the sensor leave more of a
// small marker's fine shading unexplained in one patch than the noise along
// the border tells; a look-alike that the check is there for (a stroke
// missing or added) is a glyph or a shape and never scores this far ahead.
bool acceptedPhotograph(const arPatternMatchScores& s, double accept, double otherLead,
                        double turnLead)
{
    constexpr double kFit = 0.9;         // above the blur's raised level, where strangers stay
    constexpr double kFarther = 2.5;     // times the usual leads
    constexpr double kPatch = 0.65;      // a missing stroke leaves well over this
    constexpr double kPhotograph = 0.3;  // share of mid-tones; glyphs and shapes stay under 0.2
    const double strength = std::min(1.0, s.blur / 0.9);  // as in acceptedMatch
    const double floor = accept + (1.0 - accept) * 0.6 * strength * strength;
    const double gap = 1.0 - s.best;
    return s.best >= std::max(floor, kFit) && s.patch <= kPatch &&
           1.0 - s.other >= kFarther * otherLead * gap &&
           1.0 - s.turn >= kFarther * turnLead * gap &&
           midTones(s.patternId, s.direction) >= kPhotograph;
}

// A photograph that fits below the blur's raised level and leaves more of a
// patch unexplained than the usual check allows, but is well ahead of every
// other pattern and far ahead of its own turns. Noise, JPEG and the blur take
// a small dim photograph's fit down to about 0.8 (its smooth shading is most
// of what is left), while a natural photograph hardly resembles itself
// turned. The strangers, clutter and binary markers that come near a
// photograph's pattern stay under one of these: a lower fit, a smaller lead,
// a worse patch, or a blur too wide (a vague picture fits anything) or none
// at all (a sharp picture fitting this poorly is another one: a crop of a
// photograph framed in dark in the background).
bool acceptedFarFromItsTurns(const arPatternMatchScores& s, double accept, double otherLead,
                             double turnLead)
{
    constexpr double kRaise = 0.27;  // of the way from accept to 1: 0.78 for 0.7
    constexpr double kOther = 1.25;  // times the usual lead over other patterns
    constexpr double kTurn = 1.5;    // times the usual lead over its own turns
    constexpr double kPatch = 0.65;  // as for acceptedPhotograph
    constexpr double kLeastBlur = 0.5, kMostBlur = 1.3;  // cells
    constexpr double kPhotograph = 0.3;  // share of mid-tones, as for acceptedPhotograph
    const double gap = 1.0 - s.best;
    return s.best >= accept + (1.0 - accept) * kRaise && s.blur >= kLeastBlur &&
           s.blur <= kMostBlur && s.patch <= kPatch && 1.0 - s.other >= kOther * otherLead * gap &&
           1.0 - s.turn >= kTurn * turnLead * gap &&
           midTones(s.patternId, s.direction) >= kPhotograph;
}

// Least share of a pattern's variation that lies in its colours for its
// colours to be compared; grey photographs, glyphs and shapes have none.
constexpr double kColourful = 0.04;
// The fit, its leads and its blur asked of a colourful photograph before its
// colours are compared (acceptedByColour).
constexpr double kColourRaise = 1.0 / 3.0;  // of the way from accept to 1: 0.8 for 0.7
constexpr double kColourOther = 1.125;      // times the usual lead over other patterns
constexpr double kColourTurn = 2.0;         // times the usual lead over its own turns
constexpr double kColourMostBlur = 1.6;     // cells: all but the widest blur of both axes

// Whether a fit is one whose colours acceptedByColour would compare.
bool colourMayDecide(const arPatternMatchScores& s, double accept, double otherLead,
                     double turnLead)
{
    constexpr double kPhotograph = 0.3;  // share of mid-tones, as for acceptedPhotograph
    const double gap = 1.0 - s.best;
    return s.best >= accept + (1.0 - accept) * kColourRaise && s.blur <= kColourMostBlur &&
           1.0 - s.other >= kColourOther * otherLead * gap &&
           1.0 - s.turn >= kColourTurn * turnLead * gap &&
           midTones(s.patternId, s.direction) >= kPhotograph;
}

// The colours of a picture and of a fit (colour elements, mean removed, as
// scored): each cell's colour less its grey, less that colour's mean over the
// cells, so that a tint of the whole light says nothing. Their correlation,
// or 0 when the fit is too grey for its colours to tell anything.
double colourAgreement(const float* picture, const float* fit)
{
    double pp = 0.0, ff = 0.0, pf = 0.0, whole = 0.0;
    double pc[AR_PATTERN_COLOUR_SIZE], fc[AR_PATTERN_COLOUR_SIZE];
    double pMean[3] = {}, fMean[3] = {};
    for (int e = 0; e < AR_PATTERN_GREY_SIZE; e++) {
        const float *p = picture + e * 3, *f = fit + e * 3;
        const double pg = (p[0] + p[1] + p[2]) / 3.0, fg = (f[0] + f[1] + f[2]) / 3.0;
        for (int c = 0; c < 3; c++) {
            pc[e * 3 + c] = p[c] - pg, fc[e * 3 + c] = f[c] - fg;
            pMean[c] += pc[e * 3 + c], fMean[c] += fc[e * 3 + c];
            whole += static_cast<double>(f[c]) * f[c];
        }
    }
    for (int e = 0; e < AR_PATTERN_COLOUR_SIZE; e++) {
        const double p = pc[e] - pMean[e % 3] / AR_PATTERN_GREY_SIZE,
                     f = fc[e] - fMean[e % 3] / AR_PATTERN_GREY_SIZE;
        pp += p * p, ff += f * f, pf += p * f;
    }
    if (!(ff >= kColourful * whole) || !(pp > 0.0)) return 0.0;
    return pf / std::sqrt(pp * ff);
}

// A colourful photograph fitting below the other rules' levels, well ahead
// of every other pattern and far ahead of its own turns, whose colours lie
// where its pattern's do. Small, dim and blurred, with JPEG's blocks, a
// photograph keeps its colours better than its fine shading: most true
// markers of the tuning sets that the other rules left at 0.8-0.93 kept a
// colour agreement of 0.6-0.92. The binary markers, clutter and strangers
// that came that near a photograph's fit with such leads were grey or
// coloured otherwise, agreeing at 0.05 or less.
bool acceptedByColour(const arPatternMatchScores& s, double accept, double otherLead,
                      double turnLead)
{
    constexpr double kAgrees = 0.6;
    constexpr double kPatch = 1.0;  // a patch fitted worse than an unrelated picture's is not it
    return s.colour >= kAgrees && s.patch <= kPatch &&
           colourMayDecide(s, accept, otherLead, turnLead);
}

// Whether any rule names the whole view's best pattern and turn.
bool acceptedWhole(const arPatternMatchScores& s, double accept, double otherLead,
                   double turnLead)
{
    return acceptedMatch(s, accept, otherLead, turnLead) ||
           acceptedPhotograph(s, accept, otherLead, turnLead) ||
           acceptedFarFromItsTurns(s, accept, otherLead, turnLead) ||
           acceptedByColour(s, accept, otherLead, turnLead);
}

// Whether the whole picture, levelled, holds enough detail to be the pattern
// it matched: a grey, faint photograph (the moon) under a shadow's edge and
// a strong blur matched a rich one (coins) by its outline with a quarter of
// that pattern's spread over the inner cells; true markers, small, dark and
// blurred, keep more than a third of it.
bool detailedEnough(double faintness, const arPatternMatchScores& s)
{
    constexpr double kLeast = 0.3;
    return faintness >= kLeast * blurred.spread[s.patternId][s.direction];
}

}  // namespace

extern "C" int arPatternIdentifyMatched(const uint8_t* frame, const double distortion[4],
                                        const double corners[4][2], double accept, double otherLead,
                                        double turnLead, int* patternId, int* direction,
                                        double* confidence)
{
    return arPatternIdentifyMatchedScored(frame, distortion, corners, accept, otherLead, turnLead,
                                          patternId, direction, confidence, nullptr);
}

extern "C" int arPatternIdentifyMatchedScored(const uint8_t* frame, const double distortion[4],
                                              const double corners[4][2], double accept,
                                              double otherLead, double turnLead, int* patternId,
                                              int* direction, double* confidence,
                                              arPatternMatchScores* whole)
{
    *patternId = -1;
    *direction = -1;
    *confidence = 0.0;
    if (whole) whole->patternId = -1;
    arPatternMatchScores s, in;
    const Acceptance acceptance = {accept, otherLead, turnLead};
    bool inScored = false;
    double faintness = 0.0;
    if (scoreMatched(frame, distortion, corners, &s, &faintness, &acceptance, &in, &inScored) < 0)
        return 0;
    if (whole) *whole = s;
    *confidence = s.best;
    if (acceptedWhole(s, accept, otherLead, turnLead) && detailedEnough(faintness, s)) {
        *patternId = s.patternId;
        *direction = s.direction;
        return 0;
    }
    if (inScored && acceptedMatch(in, accept, otherLead, turnLead) &&
        asRichAsItsPattern(faintness, in) && sharpEnoughForInnerView(in)) {
        *patternId = in.patternId;
        *direction = in.direction;
        *confidence = in.best;
    }
    return 0;
}

extern "C" int arPatternScoreAs(const uint8_t picture[768], int patternId, int direction,
                                double* score, double* other)
{
    *score = 0.0;
    *other = -1.0;
    const arPatternTableState& t = arPatternTable;
    if (patternId < 0 || patternId >= AR_PATTERN_MAX || direction < 0 || direction > 3 ||
        t.slotState[patternId] != AR_PATTERN_ACTIVE)
        return -1;
    const bool grey = arSettingsInForce().patternMatchMode != 0;
    double input[AR_PATTERN_COLOUR_SIZE];
    const double norm = centredInput(picture, grey, input);
    if (!(norm > 0.0)) return -1;
    for (int s = 0; s < AR_PATTERN_MAX; s++) {
        if (t.slotState[s] != AR_PATTERN_ACTIVE) continue;
        for (int o = 0; o < 4; o++) {
            const double value = templateScore(input, norm, grey, s, o);
            if (s == patternId && o == direction)
                *score = value;
            else if (value > *other)
                *other = value;
        }
    }
    return 0;
}

extern "C" double arPatternPatchMismatch(const float* picture, const float* fit, int channels,
                                         double score, double noiseVar)
{
    return patchMismatch(picture, fit, channels, score, noiseVar);
}
