#include "pattern/identify_precise.h"

#include <cmath>

#include "camera/camera_param.h"
#include "camera/distortion.h"
#include "pattern/identify.h"
#include "pattern/table.h"

namespace {

// Pattern-square corners matching the marker's corners 0..3; the picture is
// the central half, 102.5..107.5 on both axes.
constexpr double kSquare[4][2] = {{100.0, 100.0}, {110.0, 100.0}, {110.0, 110.0}, {100.0, 110.0}};
constexpr int kSub = 1;  // samples per cell side; each one already blends four pixels, and more scored no better

// Bilinear BGR at an observed point; false off the frame.
bool colourAt(const uint8_t* frame, double x, double y, double out[3]) {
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

}  // namespace

extern "C" int arPatternSamplePrecise(const uint8_t* frame, const double distortion[4],
                                      const double corners[4][2], uint8_t picture[768]) {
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
                              double* best, double* runnerUp) {
    *patternId = -1;
    *direction = -1;
    *best = 0.0;
    *runnerUp = -1.0;
    const arPatternTableState& t = arPatternTable;
    const bool grey = arPatternMatchMode != 0;
    const int size = grey ? AR_PATTERN_GREY_SIZE : AR_PATTERN_COLOUR_SIZE;
    double input[AR_PATTERN_COLOUR_SIZE];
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
    const double norm = std::sqrt(squares);
    if (!(norm > 0.0)) return -1;

    int seen = 0;
    bool any = false;
    for (int s = 0; s < AR_PATTERN_MAX && seen < t.patternCount; s++) {
        if (t.slotState[s] == AR_PATTERN_EMPTY) continue;
        seen++;
        if (t.slotState[s] == AR_PATTERN_INACTIVE) continue;
        for (int o = 0; o < 4; o++) {
            const int32_t* templ = grey ? t.greyTemplate[s][o] : t.colourTemplate[s][o];
            const double templNorm = grey ? t.greyNorm[s][o] : t.colourNorm[s][o];
            double acc = 0.0;
            for (int e = 0; e < size; e++) acc += input[e] * templ[e];
            const double score = templNorm > 0.0 ? acc / templNorm / norm : 0.0;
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
                                        double* runnerUp) {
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

extern "C" int arPatternScoreAs(const uint8_t picture[768], int patternId, int direction,
                                double* score, double* other) {
    *score = 0.0;
    *other = -1.0;
    const arPatternTableState& t = arPatternTable;
    if (patternId < 0 || patternId >= AR_PATTERN_MAX || direction < 0 || direction > 3 ||
        t.slotState[patternId] != AR_PATTERN_ACTIVE)
        return -1;
    const bool grey = arPatternMatchMode != 0;
    const int size = grey ? AR_PATTERN_GREY_SIZE : AR_PATTERN_COLOUR_SIZE;
    // The same centred input as arPatternScore.
    double input[AR_PATTERN_COLOUR_SIZE];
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
    const double norm = std::sqrt(squares);
    if (!(norm > 0.0)) return -1;
    for (int s = 0; s < AR_PATTERN_MAX; s++) {
        if (t.slotState[s] != AR_PATTERN_ACTIVE) continue;
        for (int o = 0; o < 4; o++) {
            const int32_t* templ = grey ? t.greyTemplate[s][o] : t.colourTemplate[s][o];
            const double templNorm = grey ? t.greyNorm[s][o] : t.colourNorm[s][o];
            double acc = 0.0;
            for (int e = 0; e < size; e++) acc += input[e] * templ[e];
            const double value = templNorm > 0.0 ? acc / templNorm / norm : 0.0;
            if (s == patternId && o == direction) *score = value;
            else if (value > *other) *other = value;
        }
    }
    return 0;
}
