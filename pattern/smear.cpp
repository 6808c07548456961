#include "pattern/smear.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVIX_X86 1
#endif

#include "base/in_force.h"
#include "base/path.h"
#include "camera/camera_param.h"
#include "camera/distortion.h"
#include "math/line2d.h"
#include "pattern/frame_colour.h"
#include "pattern/square_mapper.h"
#include "pattern/identify.h"
#include "pattern/identify_precise.h"
#include "pattern/table.h"
#include "pattern/template_norm.h"

namespace {

using frame_colour::colourAt;
using frame_colour::coloursAt;
using line2d::intersect;

// Pattern-square corners matching the marker's corners 0..3 (80 mm = 10
// units); the border is 2.5 units wide, the white margin beyond it 1.5.
constexpr double kSquare[4][2] = {{100.0, 100.0}, {110.0, 100.0}, {110.0, 110.0}, {100.0, 110.0}};
constexpr double kCellsPerUnit = AR_PATTERN_SIDE / 5.0;

// Shorter smears are within what the matched score's even blurs fit.
constexpr double kMinSmearPixels = 4.0;
// What one profile across a side of each pair must show before the sides are
// measured in full: half as much, as one profile is noisier than the median
// of eight.
constexpr double kQuickSmearPixels = 2.0;
// Ramps end within the margin and the border while half the smear is shorter
// than the margin: the level halfway between paper and ink is then crossed
// at the side's place in the middle of the exposure.
constexpr double kMaxHalfSmear = 1.4;
// The optical blur's part of a ramp (pixels), taken out of the smear: a
// Gaussian of 0.8 px falls at half its steepest over 1.9 px, widened by the
// 2 px the profiles are smoothed over.
constexpr double kOpticalRamp = 2.7;
constexpr int kProfiles = 8;  // per side
constexpr int kMaxSamples = 160;
constexpr int kPad = 10;  // cells of border ink around the picture that a smear reaches

using square_mapper::Mapper;

// Point at distance d into the square from side k, at u along it.
void sidePoint(int side, double u, double d, double* X, double* Y)
{
    *X = side == 0 ? u : side == 1 ? 210.0 - d : side == 2 ? 210.0 - u : d;
    *Y = side == 0 ? d : side == 1 ? u : side == 2 ? 210.0 - d : 210.0 - u;
}

double median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// The steepest fall of a profile from paper (start) to ink and the stretch
// around it falling at half that slope or more: its middle (samples) and
// width. A step smeared evenly falls at one slope over the smear's length,
// so the stretch is the smear and its middle the side in the middle of the
// exposure; the border's ink and the margin's paper need not be reached, as
// they are not when the smear is about as long as the margin is wide.
bool steepest(const double* v, int n, double minFall, double* middle, double* width)
{
    int top = -1;
    for (int k = 0; k + 1 < n; k++)
        if (top < 0 || v[k] - v[k + 1] > v[top] - v[top + 1]) top = k;
    const double slope = v[top] - v[top + 1];
    if (!(slope > 0.0)) return false;
    int a = top, b = top;
    while (a > 0 && v[a - 1] - v[a] >= 0.5 * slope) a--;
    while (b + 2 < n && v[b + 1] - v[b + 2] >= 0.5 * slope) b++;
    double weight = 0.0, first = 0.0;
    for (int k = a; k <= b; k++) {
        const double f = v[k] - v[k + 1];
        weight += f, first += f * (k + 0.5);
    }
    if (!(weight >= minFall)) return false;
    *middle = first / weight;
    *width = b - a + 1;
    return true;
}

// Total least squares line through points, one pass dropping those far off.
bool fitLine(const std::vector<std::array<double, 2>>& p, double line[3])
{
    std::vector<bool> use(p.size(), true);
    for (int pass = 0; pass < 2; pass++) {
        double mx = 0.0, my = 0.0;
        int k = 0;
        for (size_t i = 0; i < p.size(); i++)
            if (use[i]) mx += p[i][0], my += p[i][1], k++;
        if (k < 4) return false;
        mx /= k, my /= k;
        double sxx = 0.0, sxy = 0.0, syy = 0.0;
        for (size_t i = 0; i < p.size(); i++) {
            if (!use[i]) continue;
            const double dx = p[i][0] - mx, dy = p[i][1] - my;
            sxx += dx * dx, sxy += dx * dy, syy += dy * dy;
        }
        const double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
        line[0] = -std::sin(angle), line[1] = std::cos(angle);
        line[2] = -(line[0] * mx + line[1] * my);
        if (pass == 1) break;
        std::vector<double> r;
        for (const auto& q : p) r.push_back(std::fabs(line[0] * q[0] + line[1] * q[1] + line[2]));
        const double limit = std::max(3.0 * 1.4826 * median(r), 0.3);
        for (size_t i = 0; i < p.size(); i++)
            use[i] = std::fabs(line[0] * p[i][0] + line[1] * p[i][1] + line[2]) <= limit;
    }
    return std::isfinite(line[2]);
}

// The ramps around the square: each side's length of ramp (pattern units,
// the median over its profiles of the stretch falling at half the steepest
// slope or more, which for a step smeared evenly over L is L) and the line
// through the middles of its ramps (ideal coordinates).
struct Ramps {
    double ramp[4] = {NAN, NAN, NAN, NAN};
    double line[4][3] = {};
    bool placed[4] = {};
    double unitPixels = 0.0;
};

// count profiles a side, on the first `sides` sides.
bool measureRamps(const uint8_t* frame, const Mapper& map, double unitPixels, Ramps* out,
                  int count = kProfiles, int sides = 4)
{
    out->unitPixels = unitPixels;
    // From just short of the margin's outer end to just short of the border's inner one.
    constexpr double kFrom = 100.0 - 1.45, kTo = 100.0 + 2.4;
    const double step = 0.4 / unitPixels;
    constexpr int kSmooth = 2;         // samples to either side
    constexpr double kMinFall = 30.0;  // grey levels from paper to ink
    const int n = std::min(kMaxSamples, static_cast<int>((kTo - kFrom) / step) + 1);
    const double dStep = (kTo - kFrom) / (n - 1);
    static thread_local double profiles[4][kProfiles][kMaxSamples];
    bool whole[4][kProfiles] = {};
    for (int side = 0; side < sides; side++)
        for (int j = 0; j < count; j++) {
            const double u = 101.5 + 7.0 * (j + 0.5) / count;
            // A profile spans a few pixels, over which the mapping and the
            // lens are as good as straight: sampled between its mapped ends.
            double raw[kMaxSamples], ends[2][2], X, Y;
            sidePoint(side, u, kFrom, &X, &Y);
            bool ok = map.observed(X, Y, &ends[0][0], &ends[0][1]);
            sidePoint(side, u, kTo, &X, &Y);
            ok = ok && map.observed(X, Y, &ends[1][0], &ends[1][1]);
            if (!ok) continue;
            double px[kMaxSamples], py[kMaxSamples], c[kMaxSamples][3];
            bool onFrame[kMaxSamples];
            for (int k = 0; k < n; k++) {
                const double f = static_cast<double>(k) / (n - 1);
                px[k] = ends[0][0] + f * (ends[1][0] - ends[0][0]);
                py[k] = ends[0][1] + f * (ends[1][1] - ends[0][1]);
            }
            coloursAt(frame, n, px, py, c, onFrame);
            for (int k = 0; k < n && ok; k++) {
                ok = onFrame[k];
                raw[k] = (c[k][0] + c[k][1] + c[k][2]) / 3.0;
            }
            if (!ok) continue;
            whole[side][j] = true;
            double* v = profiles[side][j];
            // Smoothed over 2 px, which steadies the slope against noise. The
            // ends repeat the first and last sample; between them no index
            // needs clamping (the same sums in the same order: 0.0 + a is a,
            // as no sample is -0).
            static_assert(kSmooth == 2, "the inner sums name their taps");
            auto clamped = [&](int k) {
                double sum = 0.0;
                for (int i = -kSmooth; i <= kSmooth; i++) sum += raw[std::clamp(k + i, 0, n - 1)];
                return sum / (2 * kSmooth + 1);
            };
            int k = 0;
            for (; k < kSmooth && k < n; k++) v[k] = clamped(k);
            for (; k + kSmooth < n; k++)
                v[k] = (raw[k - 2] + raw[k - 1] + raw[k] + raw[k + 1] + raw[k + 2]) /
                       (2 * kSmooth + 1);
            for (; k < n; k++) v[k] = clamped(k);
        }
    for (int side = 0; side < sides; side++) {
        std::vector<double> ramps;
        std::vector<std::array<double, 2>> points;
        for (int j = 0; j < count; j++) {
            if (!whole[side][j]) continue;
            double mid, width;
            if (!steepest(profiles[side][j], n, kMinFall, &mid, &width)) continue;
            ramps.push_back(width * dStep);
            const double u = 101.5 + 7.0 * (j + 0.5) / count;
            double X, Y, ix, iy;
            sidePoint(side, u, kFrom + mid * dStep, &X, &Y);
            if (map.ideal(X, Y, &ix, &iy)) points.push_back({ix, iy});
        }
        if (!ramps.empty() && ramps.size() >= static_cast<size_t>(count / 2))
            out->ramp[side] = median(ramps);
        out->placed[side] =
            points.size() >= static_cast<size_t>(count / 2 + 1) && fitLine(points, out->line[side]);
    }
    return true;
}

// The smear in pattern units along X (seen across sides 1 and 3) and Y
// (across sides 0 and 2), without sign; false when a pair has no ramp.
bool smearOf(const Ramps& r, double* x, double* y, double* optical)
{
    auto pair = [](double a, double b) {
        return std::isnan(a) ? b : std::isnan(b) ? a : 0.5 * (a + b);
    };
    const double across = pair(r.ramp[1], r.ramp[3]), along = pair(r.ramp[0], r.ramp[2]);
    if (std::isnan(across) || std::isnan(along)) return false;
    *optical = std::min({across, along, kOpticalRamp / r.unitPixels});
    *x = std::sqrt(std::max(0.0, across * across - *optical * *optical));
    *y = std::sqrt(std::max(0.0, along * along - *optical * *optical));
    return true;
}

// The smear along (dx, dy) cells, an even line, after an even blur of sigma
// cells: its weights on the cells around one, listed where they are not 0.
struct Kernel {
    static constexpr int kReach = kPad - 1;
    static constexpr int kSide = 2 * kReach + 1;
    int offset[kSide * kSide][2];
    double weight[kSide * kSide];
    int taps = 0;
    Kernel(double sigma, double dx, double dy)
    {
        double grid[kSide][kSide] = {};
        // One sample per half cell along the line, each spread bilinearly.
        const int steps = std::max(3, static_cast<int>(std::ceil(2.0 * std::hypot(dx, dy))) + 1);
        for (int s = 0; s < steps; s++) {
            const double t = (s + 0.5) / steps - 0.5;
            const double x = t * dx + kReach, y = t * dy + kReach;
            const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
            const double fx = x - x0, fy = y - y0;
            if (x0 < 0 || y0 < 0 || x0 + 1 >= kSide || y0 + 1 >= kSide) continue;
            grid[y0][x0] += (1 - fx) * (1 - fy) / steps;
            grid[y0][x0 + 1] += fx * (1 - fy) / steps;
            grid[y0 + 1][x0] += (1 - fx) * fy / steps;
            grid[y0 + 1][x0 + 1] += fx * fy / steps;
        }
        // The even blur matters only where it reaches the next cells.
        if (sigma >= 0.4) {
            double g[3], sum = 0.0;
            for (int k = -1; k <= 1; k++)
                sum += g[k + 1] = std::exp(-0.5 * k * k / (sigma * sigma));
            for (double& v : g) v /= sum;
            double blurred[kSide][kSide] = {};
            for (int y = 0; y < kSide; y++)
                for (int x = 0; x < kSide; x++)
                    for (int j = -1; j <= 1; j++)
                        for (int i = -1; i <= 1; i++)
                            if (y + j >= 0 && y + j < kSide && x + i >= 0 && x + i < kSide)
                                blurred[y][x] += g[j + 1] * g[i + 1] * grid[y + j][x + i];
            std::copy(&blurred[0][0], &blurred[0][0] + kSide * kSide, &grid[0][0]);
        }
        for (int y = 0; y < kSide; y++)
            for (int x = 0; x < kSide; x++)
                if (grid[y][x] > 1e-6) {
                    offset[taps][0] = x - kReach, offset[taps][1] = y - kReach;
                    weight[taps++] = grid[y][x];
                }
    }
};

#ifdef QUORVIX_X86
// The kernel's taps over a padded channel into plane, a row of the picture
// in two vectors: each element multiplied and added as the plain loop does.
__attribute__((target("avx2"))) void smearTapsAvx2(const float* padded, const Kernel& kernel,
                                                   float* plane)
{
    constexpr int side = AR_PATTERN_SIDE, wide = AR_PATTERN_SIDE + 2 * kPad;
    static_assert(side % 8 == 0, "rows of whole vectors");
    for (int k = 0; k < kernel.taps; k++) {
        const __m256 w = _mm256_set1_ps(static_cast<float>(kernel.weight[k]));
        const float* from =
            padded + (kPad + kernel.offset[k][1]) * wide + kPad + kernel.offset[k][0];
        for (int y = 0; y < side; y++)
            for (int x = 0; x < side; x += 8) {
                float* to = plane + y * side + x;
                _mm256_storeu_ps(
                    to, _mm256_add_ps(_mm256_loadu_ps(to),
                                      _mm256_mul_ps(w, _mm256_loadu_ps(from + y * wide + x))));
            }
    }
}
#endif

// A pattern (mean removed, dark high) surrounded by its border's ink and
// smeared by kernel; mean removed, unit norm.
void smearTemplate(const int32_t* templ, int channels, const Kernel& kernel, float* out)
{
    constexpr int side = AR_PATTERN_SIDE, wide = AR_PATTERN_SIDE + 2 * kPad;
    float ink = static_cast<float>(templ[0]);
    for (int e = 1; e < side * side * channels; e++)
        ink = std::max(ink, static_cast<float>(templ[e]));
    float padded[wide * wide];
    // Tap by tap over whole rows, which the compiler turns into vector arithmetic.
    float plane[side * side];
    const int size = side * side * channels;
    double mean = 0.0;
    for (int c = 0; c < channels; c++) {
        std::fill(padded, padded + wide * wide, ink);
        for (int y = 0; y < side; y++)
            for (int x = 0; x < side; x++)
                padded[(y + kPad) * wide + x + kPad] =
                    static_cast<float>(templ[(y * side + x) * channels + c]);
        std::fill(plane, plane + side * side, 0.0f);
#ifdef QUORVIX_X86
        if (arPathGet() == AR_PATH_AVX2)
            smearTapsAvx2(padded, kernel, plane);
        else
#endif
            for (int k = 0; k < kernel.taps; k++) {
                const float w = static_cast<float>(kernel.weight[k]);
                const float* from =
                    padded + (kPad + kernel.offset[k][1]) * wide + kPad + kernel.offset[k][0];
                for (int y = 0; y < side; y++)
                    for (int x = 0; x < side; x++) plane[y * side + x] += w * from[y * wide + x];
            }
        double wide[side * side];
        for (int e = 0; e < side * side; e++) out[e * channels + c] = plane[e], wide[e] = plane[e];
        mean = sumInOrder(wide, side * side, mean);
    }
    centreToUnit(out, size, mean / size);
}

// The sensor's noise in grey levels (per channel when colours are matched),
// from second differences along the middle of the border, where the smear
// runs along or across the ink but changes nothing from one sample to the
// next. 0 when too little of it is on the frame.
double borderNoise(const uint8_t* frame, const Mapper& map, bool grey)
{
    constexpr int kAlong = 12;
    std::vector<double> bends;
    for (int side = 0; side < 4; side++) {
        double line[kAlong][3];
        bool ok = true;
        for (int i = 0; i < kAlong && ok; i++) {
            double X, Y;
            sidePoint(side, 101.5 + 7.0 * (i + 0.5) / kAlong, 101.25, &X, &Y);
            ok = map.colour(frame, X, Y, line[i]);
        }
        if (!ok) continue;
        for (int i = 1; i + 1 < kAlong; i++) {
            if (grey) {
                double v[3] = {};
                for (int k = -1; k <= 1; k++)
                    v[k + 1] = (line[i + k][0] + line[i + k][1] + line[i + k][2]) / 3.0;
                bends.push_back(std::fabs(v[0] - 2.0 * v[1] + v[2]));
            } else {
                for (int c = 0; c < 3; c++)
                    bends.push_back(std::fabs(line[i - 1][c] - 2.0 * line[i][c] + line[i + 1][c]));
            }
        }
    }
    if (bends.size() < 8) return 0.0;
    // Median of |second difference| of a normal variable: 0.6745 sqrt(6) sigma.
    return median(bends) / (0.6745 * std::sqrt(6.0));
}

// How much longer, in pixels and in quadrature, the ramps across one pair of
// sides are than across the other, for the square with corners at: a smear
// along the motion's direction, 0 for an even blur. -1 when a pair has none.
double directionalSmear(const Ramps& r, const double at[4][2])
{
    double ramp[2];  // across sides 0 and 2, across 1 and 3
    for (int axis = 0; axis < 2; axis++) {
        double sum = 0.0;
        int n = 0;
        for (int side = axis; side < 4; side += 2) {
            if (std::isnan(r.ramp[side])) continue;
            // Pixels per unit across the side: the sides beside it, 10 units long.
            const double* a = at[(side + 1) % 4];
            const double* b = at[(side + 2) % 4];
            const double* c = at[(side + 3) % 4];
            const double* d = at[side];
            const double scale =
                (std::hypot(b[0] - a[0], b[1] - a[1]) + std::hypot(d[0] - c[0], d[1] - c[1])) /
                20.0;
            sum += r.ramp[side] * scale, n++;
        }
        if (n == 0) return -1.0;
        ramp[axis] = sum / n;
    }
    const double longer = std::max(ramp[0], ramp[1]), shorter = std::min(ramp[0], ramp[1]);
    return std::sqrt(longer * longer - shorter * shorter);
}

// The sides of the marker with corners (ideal coordinates) placed at the
// middle of its ramps, when they show a smear of kMinSmearPixels or more:
// into at and lines, with the mapping of the square onto at and the smear
// (pattern units) and the optical ramp measured there.
struct Placed {
    double at[4][2], lines[4][3];
    Ramps ramps;  // as measured from the sides placed first
    Mapper map;
    double unitPixels = 0.0, smearX = 0.0, smearY = 0.0, optical = 0.0;
};

bool placeAlongSmear(const uint8_t* frame, const double distortion[4], const double corners[4][2],
                     Placed* p)
{
    double perimeter = 0.0;
    for (int k = 0; k < 4; k++)
        perimeter += std::hypot(corners[(k + 1) % 4][0] - corners[k][0],
                                corners[(k + 1) % 4][1] - corners[k][1]);
    const double unitPixels = p->unitPixels = perimeter / 40.0;
    if (!(unitPixels >= 2.0)) return false;

    // Measured twice: the second time from the sides the first placed.
    double(&at)[4][2] = p->at;
    double(&lines)[4][3] = p->lines;
    for (int k = 0; k < 4; k++) {
        at[k][0] = corners[k][0], at[k][1] = corners[k][1];
        const double* a = corners[k];
        const double* b = corners[(k + 1) % 4];
        const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
        if (!(length > 0.0)) return false;
        lines[k][0] = (b[1] - a[1]) / length, lines[k][1] = -(b[0] - a[0]) / length;
        lines[k][2] = -(lines[k][0] * a[0] + lines[k][1] * a[1]);
    }
    Ramps& ramps = p->ramps;
    Mapper& map = p->map;
    map.distortion = distortion;
    for (int pass = 0; pass < 2; pass++) {
        if (arPatternMapping(kSquare, at, map.m) < 0) return false;
        if (!measureRamps(frame, map, unitPixels, &ramps) ||
            !smearOf(ramps, &p->smearX, &p->smearY, &p->optical))
            return false;
        if (pass == 0 && std::hypot(p->smearX, p->smearY) * unitPixels < kMinSmearPixels)
            return false;
        if (std::max(p->smearX, p->smearY) > 2.0 * kMaxHalfSmear) return false;
        for (int k = 0; k < 4; k++)
            if (ramps.placed[k]) std::copy(ramps.line[k], ramps.line[k] + 3, lines[k]);
        for (int k = 0; k < 4; k++)
            if (!intersect(lines[(k + 3) % 4], lines[k], at[k])) return false;
    }
    return arPatternMapping(kSquare, at, map.m) >= 0;
}

// How well a pattern, as loaded, matches itself in its closest other turn.
double ownTurnLikeness(int slot, int turn, bool grey)
{
    const arPatternTableState& t = arPatternTable;
    const int size = grey ? AR_PATTERN_GREY_SIZE : AR_PATTERN_COLOUR_SIZE;
    const int32_t* a = grey ? t.greyTemplate[slot][turn] : t.colourTemplate[slot][turn];
    const double normA = grey ? t.greyNorm[slot][turn] : t.colourNorm[slot][turn];
    double most = -1.0;
    for (int o = 0; o < 4; o++) {
        if (o == turn) continue;
        const int32_t* b = grey ? t.greyTemplate[slot][o] : t.colourTemplate[slot][o];
        const double normB = grey ? t.greyNorm[slot][o] : t.colourNorm[slot][o];
        double sum = 0.0;
        for (int e = 0; e < size; e++) sum += static_cast<double>(a[e]) * b[e];
        if (normA > 0.0 && normB > 0.0) most = std::max(most, sum / (normA * normB));
    }
    return most;
}

}  // namespace

extern "C" int arPatternPlaceSmeared(const uint8_t* frame, const double distortion[4],
                                     const double corners[4][2], double outCorners[4][2],
                                     double outLines[4][3])
{
    if (frame == nullptr || distortion == nullptr || corners == nullptr || outCorners == nullptr ||
        outLines == nullptr)
        return -1;
    // One profile across a side of each pair first: most markers the matched
    // score takes show no smear, and measuring them all in full added a fifth
    // to a mild frame's tracking (this adds 1.5 %).
    Ramps quick;
    Mapper map;
    map.distortion = distortion;
    double perimeter = 0.0;
    for (int k = 0; k < 4; k++)
        perimeter += std::hypot(corners[(k + 1) % 4][0] - corners[k][0],
                                corners[(k + 1) % 4][1] - corners[k][1]);
    if (arPatternMapping(kSquare, corners, map.m) < 0 ||
        !measureRamps(frame, map, perimeter / 40.0, &quick, 1, 2) ||
        !(directionalSmear(quick, corners) >= kQuickSmearPixels))
        return 0;
    Placed p;
    if (!placeAlongSmear(frame, distortion, corners, &p)) return 0;
    // An even blur wider than the optical ramp lengthens every ramp alike,
    // and its ramps' middles are no better than the edge search's sides:
    // only a smear, longer across one pair of sides than the other, moves
    // the sides.
    if (directionalSmear(p.ramps, p.at) < kMinSmearPixels) return 0;
    for (int k = 0; k < 4; k++) {
        std::copy(p.at[k], p.at[k] + 2, outCorners[k]);
        std::copy(p.lines[k], p.lines[k] + 3, outLines[k]);
    }
    return 1;
}

extern "C" int arPatternIdentifySmeared(const uint8_t* frame, const double distortion[4],
                                        const double corners[4][2], double accept, double otherLead,
                                        double turnLead, arSmearMatch* out)
{
    if (frame == nullptr || distortion == nullptr || corners == nullptr || out == nullptr)
        return -1;
    *out = {};
    out->patternId = out->direction = -1;
    out->best = out->turn = out->other = -1.0;
    out->patch = 1.0;
    const arPatternTableState& t = arPatternTable;
    if (t.patternCount <= 0) return 0;
    Placed placed;
    if (!placeAlongSmear(frame, distortion, corners, &placed)) return 0;
    const Mapper& map = placed.map;
    const double unitPixels = placed.unitPixels, smearX = placed.smearX, smearY = placed.smearY,
                 optical = placed.optical;
    for (int k = 0; k < 4; k++) {
        std::copy(placed.at[k], placed.at[k] + 2, out->corners[k]);
        std::copy(placed.lines[k], placed.lines[k] + 3, out->lines[k]);
    }

    // The picture, as the matched score samples it.
    const bool grey = arSettingsInForce().patternMatchMode != 0;
    const int channels = grey ? 1 : 3;
    const int size = AR_PATTERN_GREY_SIZE * channels;
    const int sub = unitPixels * 5.0 / AR_PATTERN_SIDE >= 3.0 ? 2 : 1;
    alignas(32) float picture[AR_PATTERN_COLOUR_SIZE];
    double input[AR_PATTERN_COLOUR_SIZE], mean = 0.0;
    for (int row = 0; row < AR_PATTERN_SIDE; row++)
        for (int col = 0; col < AR_PATTERN_SIDE; col++) {
            double sum[3] = {0.0, 0.0, 0.0};
            int count = 0;
            for (int j = 0; j < sub; j++)
                for (int i = 0; i < sub; i++) {
                    const double X = 102.5 + 5.0 * (col + (i + 0.5) / sub) / AR_PATTERN_SIDE;
                    const double Y = 102.5 + 5.0 * (row + (j + 0.5) / sub) / AR_PATTERN_SIDE;
                    double c[3];
                    if (!map.colour(frame, X, Y, c)) continue;
                    for (int k = 0; k < 3; k++) sum[k] += c[k];
                    count++;
                }
            if (count == 0) return 0;
            const int e = row * AR_PATTERN_SIDE + col;
            if (grey)
                input[e] = -(sum[0] + sum[1] + sum[2]) / 3.0 / count;
            else
                for (int k = 0; k < 3; k++) input[e * 3 + k] = -sum[k] / count;
        }
    for (int e = 0; e < size; e++) mean += input[e];
    mean /= size;
    double squares = 0.0;
    for (int e = 0; e < size; e++) input[e] -= mean, squares += input[e] * input[e];
    if (!(squares > 0.0)) return 0;
    for (int e = 0; e < size; e++) picture[e] = static_cast<float>(input[e] / std::sqrt(squares));
    // A cell averages sub x sub samples; the patch check takes its noise out.
    const double cellNoise = borderNoise(frame, map, grey) / sub / std::sqrt(squares);

    // The smear's sign across the two axes is not seen in the ramps: both are
    // tried, and every other pattern and turn must lead in both.
    // The optical ramp: 0.8 px of blur in 2.7 px.
    const double sigma = optical * 0.3 * kCellsPerUnit;
    const int signs = smearX * unitPixels >= 1.0 && smearY * unitPixels >= 1.0 ? 2 : 1;
    std::vector<float> fit(static_cast<size_t>(size)), bestFit(static_cast<size_t>(size));
    double bestSmear[2] = {0.0, 0.0};
    struct Score {
        int slot, turn;
        double value;
    };
    std::vector<Score> scores;
    double products[AR_PATTERN_COLOUR_SIZE];
    for (int sign = 0; sign < signs; sign++) {
        const double dx = smearX * kCellsPerUnit, dy = (sign ? -smearY : smearY) * kCellsPerUnit;
        const Kernel kernel(std::clamp(sigma, 0.0, 1.3), dx, dy);
        for (int s = 0; s < AR_PATTERN_MAX; s++) {
            if (t.slotState[s] != AR_PATTERN_ACTIVE) continue;
            for (int o = 0; o < 4; o++) {
                smearTemplate(grey ? t.greyTemplate[s][o] : t.colourTemplate[s][o], channels,
                              kernel, fit.data());
                // Products of floats are exact in doubles; summed in order.
                for (int e = 0; e < size; e++)
                    products[e] = static_cast<double>(picture[e]) * fit[e];
                const double v = sumInOrder(products, size);
                scores.push_back({s, o, v});
                if (v > out->best) {
                    out->best = v, out->patternId = s, out->direction = o;
                    bestFit = fit;
                    bestSmear[0] = smearX, bestSmear[1] = sign ? -smearY : smearY;
                }
            }
        }
    }
    if (out->patternId < 0) return 0;
    for (const Score& s : scores) {
        if (s.slot == out->patternId && s.turn != out->direction)
            out->turn = std::max(out->turn, s.value);
        if (s.slot != out->patternId) out->other = std::max(out->other, s.value);
    }
    out->smear[0] = bestSmear[0], out->smear[1] = bestSmear[1];
    out->patch =
        arPatternPatchMismatch(picture, bestFit.data(), channels, out->best, cellNoise * cellNoise);
    // As strict as the matched score is for its strongest blurs.
    const double floor = accept + (1.0 - accept) * 0.6;
    const double gap = 1.0 - out->best;
    constexpr double kPatchMismatch = 0.4;
    // A nearly round picture (a retina) matches its own turns at 0.97 as
    // loaded: the smear's model, its length and direction guessed from the
    // border, errs by more than those turns differ, and one gave a wrong turn
    // with the usual lead.
    constexpr double kRound = 0.9;
    if (!(out->best >= floor && 1.0 - out->other >= otherLead * gap &&
          1.0 - out->turn >= turnLead * gap && out->patch <= kPatchMismatch) ||
        ownTurnLikeness(out->patternId, out->direction, grey) >= kRound)
        out->patternId = out->direction = -1;
    return 1;
}
