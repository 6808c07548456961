#include "detect/edge_refine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVIX_X86 1
#endif

#include "base/path.h"
#include "camera/distortion.h"
#include "math/line2d.h"

namespace {

using line2d::intersect;

constexpr int kMaxProfiles = 16;   // crossings looked for per side
constexpr int kMaxSamples = 72;    // samples along one profile
constexpr double kStep = 0.5;      // pixels between profile samples
constexpr double kSlack = 2.5;     // how far (pixels) the edge may lie from the fitted side
constexpr double kMaxTurn = 0.05;  // radians a side may turn and still be trusted
constexpr double kMaxShift = 2.5;  // pixels a side's ends may move and still be trusted
constexpr double kMaxShadeTurn = 0.15;    // radians: a side bent by a shadow's edge
constexpr double kShadeSideLeast = 30.0;  // pixels: on shorter sides such turns are clutter's too
constexpr double kHeldTurn = 0.01;        // radians, and
constexpr double kHeldShift = 0.25;       // pixels an edge searched along itself may move

struct Frame {
    const uint8_t* pixels;
    int width, height;
};

inline bool onFrame(const Frame& f, double x, double y)
{
    return x >= 0.0 && y >= 0.0 && x < f.width - 1 && y < f.height - 1;
}

// Grey level (sum of the three channels) between pixel centres, at a point on the frame.
inline double greyOn(const Frame& f, double x, double y)
{
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const double fx = x - x0, fy = y - y0;
    const uint8_t* p = f.pixels + (static_cast<long>(y0) * f.width + x0) * 4;
    const uint8_t* q = p + static_cast<long>(f.width) * 4;
    const int a = p[0] + p[1] + p[2], b = p[4] + p[5] + p[6];
    const int c = q[0] + q[1] + q[2], d = q[4] + q[5] + q[6];
    const double top = a + (b - a) * fx, bottom = c + (d - c) * fx;
    return top + (bottom - top) * fy;
}

// The n samples of a profile on the frame: sample k at (ox, oy) + (start + k kStep) (mx, my).
void profileOn(const Frame& f, double ox, double oy, double mx, double my, double start, int n,
               double* v)
{
    for (int k = 0; k < n; k++) {
        const double s = start + k * kStep;
        v[k] = greyOn(f, ox + s * mx, oy + s * my);
    }
}

#ifdef QUORVIX_X86
// Channel sums of eight BGRx pixels.
__attribute__((target("avx2"))) inline __m256i channelSums(__m256i p)
{
    const __m256i byte = _mm256_set1_epi32(0xff);
    return _mm256_add_epi32(_mm256_add_epi32(_mm256_and_si256(p, byte),
                                             _mm256_and_si256(_mm256_srli_epi32(p, 8), byte)),
                            _mm256_and_si256(_mm256_srli_epi32(p, 16), byte));
}

// a + (b - a) f for the low (half 0) or high four lanes of the integers a
// and b - a: the plain loop's operations on its converted levels.
template <int half>
__attribute__((target("avx2"))) inline __m256d lerpHalf(__m256i a, __m256i ba, __m256d f)
{
    const __m128i a4 = half ? _mm256_extracti128_si256(a, 1) : _mm256_castsi256_si128(a);
    const __m128i ba4 = half ? _mm256_extracti128_si256(ba, 1) : _mm256_castsi256_si128(ba);
    return _mm256_add_pd(_mm256_cvtepi32_pd(a4), _mm256_mul_pd(_mm256_cvtepi32_pd(ba4), f));
}

// What the blocks of one profile share.
struct ProfileAvx2 {
    const int* base;
    __m256i width, right, down;
    __m256d step, from, ox, oy, mx, my;
};

// Samples k .. k+7 of profileOn, with the same operations in the same order
// (no fused steps), so the same levels: the positions in two sets of four
// doubles, the pixel offsets and channel sums in one set of eight integers.
// Pixel offsets in 32 bits: the caller keeps larger frames to the plain loop.
__attribute__((target("avx2"))) inline void profileBlockAvx2(const ProfileAvx2& p, int k, double* v)
{
    const __m256d k0 = _mm256_setr_pd(k, k + 1, k + 2, k + 3);
    const __m256d k1 = _mm256_add_pd(k0, _mm256_set1_pd(4.0));
    const __m256d s0 = _mm256_add_pd(p.from, _mm256_mul_pd(k0, p.step));
    const __m256d s1 = _mm256_add_pd(p.from, _mm256_mul_pd(k1, p.step));
    const __m256d x0 = _mm256_add_pd(p.ox, _mm256_mul_pd(s0, p.mx));
    const __m256d x1 = _mm256_add_pd(p.ox, _mm256_mul_pd(s1, p.mx));
    const __m256d y0 = _mm256_add_pd(p.oy, _mm256_mul_pd(s0, p.my));
    const __m256d y1 = _mm256_add_pd(p.oy, _mm256_mul_pd(s1, p.my));
    const __m128i ix0 = _mm256_cvttpd_epi32(x0), ix1 = _mm256_cvttpd_epi32(x1);
    const __m128i iy0 = _mm256_cvttpd_epi32(y0), iy1 = _mm256_cvttpd_epi32(y1);
    const __m256d fx0 = _mm256_sub_pd(x0, _mm256_cvtepi32_pd(ix0));
    const __m256d fx1 = _mm256_sub_pd(x1, _mm256_cvtepi32_pd(ix1));
    const __m256d fy0 = _mm256_sub_pd(y0, _mm256_cvtepi32_pd(iy0));
    const __m256d fy1 = _mm256_sub_pd(y1, _mm256_cvtepi32_pd(iy1));
    const __m256i ix = _mm256_inserti128_si256(_mm256_castsi128_si256(ix0), ix1, 1);
    const __m256i iy = _mm256_inserti128_si256(_mm256_castsi128_si256(iy0), iy1, 1);
    const __m256i at = _mm256_slli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(iy, p.width), ix), 2);
    const __m256i below = _mm256_add_epi32(at, p.down);
    const __m256i a = channelSums(_mm256_i32gather_epi32(p.base, at, 1));
    const __m256i b = channelSums(_mm256_i32gather_epi32(p.base, _mm256_add_epi32(at, p.right), 1));
    const __m256i c = channelSums(_mm256_i32gather_epi32(p.base, below, 1));
    const __m256i d =
        channelSums(_mm256_i32gather_epi32(p.base, _mm256_add_epi32(below, p.right), 1));
    const __m256i ba = _mm256_sub_epi32(b, a), dc = _mm256_sub_epi32(d, c);
    const __m256d top0 = lerpHalf<0>(a, ba, fx0), top1 = lerpHalf<1>(a, ba, fx1);
    const __m256d bottom0 = lerpHalf<0>(c, dc, fx0), bottom1 = lerpHalf<1>(c, dc, fx1);
    _mm256_storeu_pd(v + k, _mm256_add_pd(top0, _mm256_mul_pd(_mm256_sub_pd(bottom0, top0), fy0)));
    _mm256_storeu_pd(v + k + 4,
                     _mm256_add_pd(top1, _mm256_mul_pd(_mm256_sub_pd(bottom1, top1), fy1)));
}

// profileOn eight samples at a time.
__attribute__((target("avx2"))) void profileOnAvx2(const Frame& f, double ox, double oy, double mx,
                                                   double my, double start, int n, double* v)
{
    const ProfileAvx2 p = {reinterpret_cast<const int*>(f.pixels),
                           _mm256_set1_epi32(f.width),
                           _mm256_set1_epi32(4),
                           _mm256_set1_epi32(f.width * 4),
                           _mm256_set1_pd(kStep),
                           _mm256_set1_pd(start),
                           _mm256_set1_pd(ox),
                           _mm256_set1_pd(oy),
                           _mm256_set1_pd(mx),
                           _mm256_set1_pd(my)};
    int k = 0;
    for (; k + 8 <= n; k += 8) profileBlockAvx2(p, k, v);
    // A tail short of eight: one more block ending at the last sample,
    // overlapping the one before (which it writes again with the same values).
    if (k < n && n >= 8) {
        profileBlockAvx2(p, n - 8, v);
        k = n;
    }
    for (; k < n; k++) {
        const double s = start + k * kStep;
        v[k] = greyOn(f, ox + s * mx, oy + s * my);
    }
}
#endif

// floor and ceil as ints for the sample indices (|q| well within int, or
// NaN, which converts as the library's result would): a compare in place of
// the library's rounding, which the baseline instruction set lacks.
inline int floorIndex(double q)
{
    const int i = static_cast<int>(q);
    return i - (q < i);
}
inline int ceilIndex(double q)
{
    const int i = static_cast<int>(q);
    return i + (q > i);
}

// Mean of the samples whose position lies in [from, to]; sample k lies at start + k * kStep.
double windowMean(const double* v, int n, double start, double from, double to)
{
    const int first = std::max(0, ceilIndex((from - start) / kStep));
    const int last = std::min(n - 1, floorIndex((to - start) / kStep));
    if (last < first) return NAN;
    double sum = 0.0;
    for (int k = first; k <= last; k++) sum += v[k];
    return sum / (last - first + 1);
}

// Position of the dark-to-light crossing of level m nearest to `near`,
// searched outwards from there.
bool crossing(const double* v, int n, double start, double m, double near, double* out)
{
    if (n < 2) return false;
    const int centre = std::clamp(floorIndex((near - start) / kStep), 0, n - 2);
    auto crosses = [&](int k) {
        if (!(v[k] < m && v[k + 1] >= m)) return false;
        *out = start + (k + (m - v[k]) / (v[k + 1] - v[k])) * kStep;
        return true;
    };
    if (crosses(centre)) return true;
    // Below before above at each distance; done once both run off the profile.
    for (int offset = 1;; offset++) {
        const int below = centre - offset, above = centre + offset;
        if (below < 0 && above + 1 >= n) return false;
        if (below >= 0 && crosses(below)) return true;
        if (above + 1 < n && crosses(above)) return true;
    }
}

// Where the paper beyond a crossing at c ends: the first sample past the
// crossing that falls back by a third of the step from ink to the brightest
// level so far (another dark shape beyond the white margin), or the end of
// the profile.
double paperEnd(const double* v, int n, double start, double ink, double c)
{
    double top = -1.0, fallen = 0.0;  // the level a third of the way back to the ink
    for (int k = std::max(0, ceilIndex((c - start) / kStep)); k < n; k++) {
        if (v[k] > top) top = v[k], fallen = top - (top - ink) / 3.0;
        if (v[k] < fallen) return start + k * kStep;
    }
    return start + n * kStep;
}

// The edge along one profile: samples from inside (ink) to outside (paper).
// The levels are the means of two windows placed symmetrically about the
// crossing, so blur and a light slope pull them by the same amount and the
// mid-level stays on the edge. Both windows end a pixel short of where the
// paper ends, so a dark shape just beyond the margin cannot pull the edge.
// A margin too narrow for a full window never reaches the paper's level in a
// blurred frame, and half its top lies inside the edge: such a profile takes
// the paper level `paperKnown` from wide profiles of the same side when
// there is one (NaN: none). wide: whether the full window fitted; level: the
// paper level used.
bool edgeOnProfile(const double* v, int n, double start, double reach, double contrast,
                   double paperKnown, double* out, bool* wide, double* level)
{
    contrast *= 3.0;  // the samples sum three channels
    double ink = (v[0] + v[1] + v[2]) / 3.0;
    // The brightest level past the fitted side, not the far end, which may
    // lie on a neighbouring shape.
    const int from = std::max(0, ceilIndex(-start / kStep) - 1);
    double paper = -1.0;
    // The largest sum gives the largest mean: dividing keeps the order.
    for (int k = from; k + 2 < n; k++) paper = std::max(paper, v[k] + v[k + 1] + v[k + 2]);
    paper /= 3.0;
    if (paper - ink < contrast) return false;
    double c;
    if (!crossing(v, n, start, 0.5 * (ink + paper), 0.0, &c)) return false;
    *wide = true;
    for (int pass = 0; pass < 2; pass++) {
        if (std::fabs(c) > kSlack) return false;
        const double end = paperEnd(v, n, start, ink, c);
        const double r = std::min(reach, end - 1.0 - c);
        if (r >= reach) {
            ink = windowMean(v, n, start, c - r, c - 0.5 * r);
            paper = windowMean(v, n, start, c + 0.5 * r, c + r);
        } else if (std::isfinite(paperKnown)) {
            *wide = false;
            ink = windowMean(v, n, start, c - reach, c - 0.5 * reach);
            paper = paperKnown;
        } else if (r >= 1.0) {
            *wide = false;
            ink = windowMean(v, n, start, c - r, c - 0.5 * r);
            paper = windowMean(v, n, start, c + 0.5 * r, c + r);
        } else {
            // A margin too narrow for a window: the top of its plateau.
            *wide = false;
            ink = windowMean(v, n, start, c - reach, c - 0.5 * reach);
            paper = -1.0;
            for (int k = std::max(0, ceilIndex((c - start) / kStep)); k < n; k++) {
                if (start + k * kStep >= end) break;
                paper = std::max(paper, v[k]);
            }
        }
        if (!(paper - ink >= contrast)) return false;
        if (!crossing(v, n, start, 0.5 * (ink + paper), c, &c)) return false;
    }
    if (std::fabs(c) > kSlack) return false;
    *out = c;
    *level = paper;
    return true;
}

// Total least squares line through the points flagged in `use`; unit normal.
bool fitLine(const double (*p)[2], const bool* use, int n, double line[3])
{
    double mx = 0.0, my = 0.0;
    int k = 0;
    for (int i = 0; i < n; i++)
        if (use[i]) mx += p[i][0], my += p[i][1], k++;
    if (k < 2) return false;
    mx /= k;
    my /= k;
    double sxx = 0.0, sxy = 0.0, syy = 0.0;
    for (int i = 0; i < n; i++) {
        if (!use[i]) continue;
        const double dx = p[i][0] - mx, dy = p[i][1] - my;
        sxx += dx * dx, sxy += dx * dy, syy += dy * dy;
    }
    // Direction of the larger spread; the normal is perpendicular to it.
    const double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
    const double a = -std::sin(angle), b = std::cos(angle);
    line[0] = a;
    line[1] = b;
    line[2] = -(a * mx + b * my);
    return std::isfinite(line[2]);
}

// Fits a line, then drops points far from it (three robust spreads, at least
// 0.25 px) and fits again: clutter and the marker's picture cannot pull it.
bool robustLine(const double (*p)[2], int n, double line[3], int* kept)
{
    bool use[kMaxProfiles];
    for (int i = 0; i < n; i++) use[i] = true;
    if (!fitLine(p, use, n, line)) return false;
    for (int round = 0; round < 3; round++) {
        double r[kMaxProfiles], sorted[kMaxProfiles];
        for (int i = 0; i < n; i++) {
            r[i] = std::fabs(line[0] * p[i][0] + line[1] * p[i][1] + line[2]);
            sorted[i] = r[i];
        }
        std::nth_element(sorted, sorted + n / 2, sorted + n);
        const double limit = std::max(3.0 * 1.4826 * sorted[n / 2], 0.25);
        bool same = true;
        for (int i = 0; i < n; i++) {
            const bool u = r[i] <= limit;
            same = same && u == use[i];
            use[i] = u;
        }
        // The same points give the same line, and every later round the same points.
        if (same) break;
        if (!fitLine(p, use, n, line)) return false;
    }
    *kept = 0;
    for (int i = 0; i < n; i++) *kept += use[i];
    return true;
}

// One side: the printed edge along the fitted side from corner `from` to `to`.
bool refineSide(const Frame& f, const double distortion[4], double reach, double contrast,
                const double from[2], const double to[2], const double centre[2], double line[3])
{
    const double dx = to[0] - from[0], dy = to[1] - from[1];
    const double length = std::hypot(dx, dy);
    if (!(length >= 8.0)) return false;
    // Outward unit normal (ideal coordinates).
    double nx = dy / length, ny = -dx / length;
    if (nx * (from[0] - centre[0]) + ny * (from[1] - centre[1]) < 0.0) nx = -nx, ny = -ny;
    // The windows stay inside the border, a quarter of the side wide.
    const double r = std::clamp(length / 8.0, 1.0, reach);
    const double span = r + kSlack;
    const int n = std::min(kMaxSamples, static_cast<int>(2.0 * span / kStep) + 1);
    const double start = -(n - 1) * kStep / 2.0;
    const int profiles = std::clamp(static_cast<int>(length / 2.0), 6, kMaxProfiles);

#ifdef QUORVIX_X86
    const bool vector =
        arPathGet() == AR_PATH_AVX2 && static_cast<long long>(f.width) * f.height * 4 < INT_MAX;
#endif
    double points[kMaxProfiles][2];
    double samples[kMaxProfiles][kMaxSamples];
    double base[kMaxProfiles][4];  // observed start and direction of each profile
    bool usable[kMaxProfiles] = {}, done[kMaxProfiles] = {}, ok[kMaxProfiles] = {};
    double edge[kMaxProfiles], wideLevels[kMaxProfiles];
    int wideCount = 0;
    for (int j = 0; j < profiles; j++) {
        // Leave the corners, where the neighbouring side bends the profile, aside.
        const double t = 0.08 + 0.84 * (j + 0.5) / profiles;
        const double ix = from[0] + t * dx, iy = from[1] + t * dy;
        double ox, oy, ex, ey;
        arCameraIdealToObserved(distortion, ix, iy, &ox, &oy);
        arCameraIdealToObserved(distortion, ix + nx, iy + ny, &ex, &ey);
        double mx = ex - ox, my = ey - oy;
        const double ml = std::hypot(mx, my);
        if (!(ml > 0.0)) continue;
        mx /= ml;
        my /= ml;
        // The sample positions are monotonic in k, even as rounded, so the
        // profile is on the frame when both its ends are.
        const double last = start + (n - 1) * kStep;
        if (!onFrame(f, ox + start * mx, oy + start * my) ||
            !onFrame(f, ox + last * mx, oy + last * my))
            continue;
        double* v = samples[j];
#ifdef QUORVIX_X86
        if (vector)
            profileOnAvx2(f, ox, oy, mx, my, start, n, v);
        else
#endif
            profileOn(f, ox, oy, mx, my, start, n, v);
        usable[j] = true;
        base[j][0] = ox, base[j][1] = oy, base[j][2] = mx, base[j][3] = my;
        bool wide;
        double level;
        if (!edgeOnProfile(v, n, start, r, contrast, NAN, &edge[j], &wide, &level)) continue;
        ok[j] = true;
        done[j] = wide;
        if (wide) wideLevels[wideCount++] = level;
    }
    // Profiles where a dark shape closes the margin take the paper level of
    // the side's wide ones.
    double paperKnown = NAN;
    if (wideCount >= 3) {
        std::nth_element(wideLevels, wideLevels + wideCount / 2, wideLevels + wideCount);
        paperKnown = wideLevels[wideCount / 2];
    }
    int found = 0;
    for (int j = 0; j < profiles; j++) {
        if (!usable[j] || (!ok[j] && !std::isfinite(paperKnown))) continue;
        if (!done[j] && std::isfinite(paperKnown)) {
            bool wide;
            double level;
            if (!edgeOnProfile(samples[j], n, start, r, contrast, paperKnown, &edge[j], &wide,
                               &level))
                continue;
        }
        const double c = edge[j];
        arCameraObservedToIdeal(distortion, base[j][0] + c * base[j][2],
                                base[j][1] + c * base[j][3], &points[found][0], &points[found][1]);
        found++;
    }
    if (found < std::max(5, profiles / 2)) return false;
    int kept = 0;
    if (!robustLine(points, found, line, &kept) || kept < std::max(5, profiles / 2)) return false;
    return true;
}

// How far a side found anew moved from the one it started from: the angle
// between them and the distance of each end of the old side (a, b) from the
// new one. The new side is turned to face as the old one does.
void sideMove(double line[3], const double from[3], const double a[2], const double b[2],
              double* turn, double* shiftA, double* shiftB)
{
    if (line[0] * from[0] + line[1] * from[1] < 0.0)
        for (int k = 0; k < 3; k++) line[k] = -line[k];
    *turn = std::acos(std::min(1.0, line[0] * from[0] + line[1] * from[1]));
    *shiftA = std::fabs(line[0] * a[0] + line[1] * a[1] + line[2]);
    *shiftB = std::fabs(line[0] * b[0] + line[1] * b[1] + line[2]);
}

// A side the edge search turned further than a fitted side is trusted to
// turn: a shadow's edge across a marker bends the dark region's contour, and
// the side fitted to it, by a few degrees. The edge is trusted when searched
// again along itself it stays where it is, as a printed edge does.
bool holdsAlong(const Frame& f, const double distortion[4], double reach, double contrast,
                const double line[3], const double from[2], const double to[2],
                const double centre[2])
{
    if (std::hypot(to[0] - from[0], to[1] - from[1]) < kShadeSideLeast) return false;
    // The ends projected onto the line.
    double a[2], b[2];
    const double da = line[0] * from[0] + line[1] * from[1] + line[2];
    const double db = line[0] * to[0] + line[1] * to[1] + line[2];
    a[0] = from[0] - da * line[0], a[1] = from[1] - da * line[1];
    b[0] = to[0] - db * line[0], b[1] = to[1] - db * line[1];
    double again[3], turn, shiftA, shiftB;
    if (!refineSide(f, distortion, reach, contrast, a, b, centre, again)) return false;
    sideMove(again, line, a, b, &turn, &shiftA, &shiftB);
    return turn <= kHeldTurn && shiftA <= kHeldShift && shiftB <= kHeldShift;
}

}  // namespace

extern "C" int arMarkerRefineEdges(const uint8_t* frame, int width, int height,
                                   const double distortion[4], double reach, double contrast,
                                   double lines[4][3], double corners[4][2])
{
    if (frame == nullptr || distortion == nullptr || lines == nullptr || corners == nullptr ||
        width < 2 || height < 2 || !(reach >= 1.0) || !(contrast > 0.0))
        return 0;
    const Frame f = {frame, width, height};
    double centre[2] = {0.0, 0.0};
    for (int k = 0; k < 4; k++) centre[0] += corners[k][0] / 4, centre[1] += corners[k][1] / 4;

    double refined[4][3];
    int moved = 0;
    for (int i = 0; i < 4; i++) {
        for (int k = 0; k < 3; k++) refined[i][k] = lines[i][k];
        const double* from = corners[i];
        const double* to = corners[(i + 1) % 4];
        double line[3], turn, shiftFrom, shiftTo;
        if (!refineSide(f, distortion, reach, contrast, from, to, centre, line)) continue;
        // Same orientation as the fitted line, so callers see the same sign convention.
        sideMove(line, lines[i], from, to, &turn, &shiftFrom, &shiftTo);
        if (shiftFrom > kMaxShift || shiftTo > kMaxShift) continue;
        if (turn > kMaxTurn && !(turn <= kMaxShadeTurn && holdsAlong(f, distortion, reach, contrast,
                                                                     line, from, to, centre)))
            continue;
        for (int k = 0; k < 3; k++) refined[i][k] = line[k];
        moved++;
    }
    if (moved == 0) return 0;
    double fresh[4][2];
    for (int i = 0; i < 4; i++)
        if (!intersect(refined[(i + 3) % 4], refined[i], fresh[i])) return 0;
    for (int i = 0; i < 4; i++) {
        for (int k = 0; k < 3; k++) lines[i][k] = refined[i][k];
        corners[i][0] = fresh[i][0];
        corners[i][1] = fresh[i][1];
    }
    return moved;
}
