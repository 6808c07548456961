#include "detect/detect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define QUORVIX_X86 1
#endif

#include "base/in_force.h"
#include "base/path.h"
#include "camera/camera_param.h"
#include "detect/describe.h"
#include "detect/history.h"
#include "detect/label.h"
#include "detect/lighting.h"
#include "detect/square.h"

namespace {

int32_t arMarkerCount = 0;
arMarkerHistoryEntry arMarkerHistory[AR_MARKER_MAX];
int32_t arMarkerHistoryCount = 0;
// Indexed as labeling's and description's table sets: 0 first camera, 1 second.
arMarkerHistoryEntry arMarkerPairHistory[2][AR_MARKER_MAX];
int32_t arMarkerPairHistoryCount[2] = {0, 0};
// The precise mode's tracks; emptied by any detection with the mode off.
arMarkerTrack arMarkerTracks[AR_MARKER_MAX];
int32_t arMarkerTrackCount = 0;

// The precise mode's retries look again, with this many times the corner
// limit, at a contour that the limit splits into more than four sides: a
// border seen steeply and blurred has its sharp corners cut short, and each
// end of such a cut stands off the chord by more than a small square's limit.
// The edge search and the identification judge the square that results.
constexpr double kLooseCorners = 2.0;

// Labeling and square candidates; null when labeling fails.
// pair < 0: single camera; otherwise the camera selector of a pair (1 first, 0 second).
// loose: the retries' second look at contours of more than four corners.
arSquareCandidate* findSquares(const uint8_t* frame, int threshold, int pair, int* count,
                               bool loose = false)
{
    int labelCount = 0;
    int32_t* areas = nullptr;
    double* centres = nullptr;
    arLabelBox* boxes = nullptr;
    int32_t* equivalence = nullptr;
    int16_t* image = pair < 0 ? arLabelFrame(frame, threshold, &labelCount, &areas, &centres,
                                             &boxes, &equivalence)
                              : arLabelPairFrame(frame, threshold, &labelCount, &areas, &centres,
                                                 &boxes, &equivalence, pair);
    if (!image) return nullptr;

    const arSettings& settings = arSettingsInForce();
    int maxArea = settings.squareMaxArea, minArea = settings.squareMinArea;
    arSquareAreaLimits(&maxArea, &minArea);
    const int32_t* wide = arLabelWideImage(pair < 0 || pair ? 0 : 1);
    const double looseFactor = loose ? kLooseCorners * settings.squareCornerFactor : 0;
    return wide ? arSquareExtractWide(wide, labelCount, equivalence, areas, centres, boxes, maxArea,
                                      minArea, settings.squareCornerFactor, count, looseFactor)
                : arSquareExtract(image, labelCount, equivalence, areas, centres, boxes, maxArea,
                                  minArea, settings.squareCornerFactor, count, looseFactor);
}

// Labeling, candidates and description; null when labeling fails.
arMarker* detectMarkers(const uint8_t* frame, int threshold, int pair, bool loose = false)
{
    int count = 0;
    arSquareCandidate* candidates = findSquares(frame, threshold, pair, &count, loose);
    if (!candidates) return nullptr;
    arMarkerCount = count;
    arSquareCount = count;
    count = arMarkerCount;
    arMarker* markers = pair < 0 ? arMarkerDescribe(frame, candidates, &count)
                                 : arMarkerPairDescribe(frame, candidates, &count, pair);
    arMarkerCount = count;
    return markers;
}

// The first threshold's result, kept while the second is tried so that it
// need not be made again when it stays.
arMarker keptMarkers[AR_MARKER_MAX];
arSquareCandidate keptCandidates[AR_SQUARE_MAX];
arMarkerSources keptSources;

void keepCandidates(arSquareCandidate* to, const arSquareCandidate* from, int count)
{
    for (int i = 0; i < count; i++) {
        to[i].area = from[i].area;
        to[i].centre[0] = from[i].centre[0];
        to[i].centre[1] = from[i].centre[1];
        to[i].pointCount = from[i].pointCount;
        std::memcpy(to[i].pointX, from[i].pointX,
                    static_cast<size_t>(from[i].pointCount) * sizeof(int32_t));
        std::memcpy(to[i].pointY, from[i].pointY,
                    static_cast<size_t>(from[i].pointCount) * sizeof(int32_t));
        std::memcpy(to[i].cornerIndex, from[i].cornerIndex, sizeof to[i].cornerIndex);
    }
}

// The precise mode tries again where the frame is darker than the caller's
// threshold expects: a marker in a shadow, a dim corner or a dark frame has
// paper too close to that threshold for its border to stand apart. The light
// is judged per block; each dim block's pixels are scaled so that the
// caller's threshold falls at kInkPercent of its paper level (a threshold that
// follows the light), blocks far from any dim one are left out, and only the
// squares that are new, or that are the first scan's unidentified squares
// found again in another shape, are described. The first result stays,
// except for an unidentified square that the second scan identifies at its
// place; bright frames cost the light map alone. The label tables are the
// second scan's when one ran.
constexpr int kLightBlock = 32;       // pixels
constexpr int kInkPercent = 45;       // where between black and the paper to cut
constexpr int kDimPercent = 100;      // dim: the caller's threshold above this share of the paper
constexpr int kNearPercent = 91;      // nearly dim: paper less than a tenth above the threshold
constexpr int kGainPercent = 62;      // brightened: the same, a weak border at the threshold
constexpr int kLeastPaper = 24;       // grey; darker blocks are taken as this (no paper to go by)
constexpr int kContrastPercent = 60;  // ink at most this share of the paper: something to find
constexpr int kDimPart = 10;          // least share of dim blocks (1 in this) for a retry
constexpr int kBorderPercent = 30;    // a black border's ink: at most this share of its paper
constexpr int kBorderBlocks = 8;      // least dim blocks with such ink (a small marker's 3 x 3)
constexpr int kReach =
    2;  // blocks around a dim one scanned with it (a marker across a shadow edge)

std::vector<uint8_t> blockPaper, blockInk, blockGain;
std::vector<uint8_t> litFrame;  // the frame's dim blocks brightened, blocks far from them white
arMarker addedMarkers[AR_MARKER_MAX];

// Blocks dim enough for the caller's threshold to lose a border in them,
// with ink to find.
// percent: the same, the caller's threshold above this share of the paper;
// ink: the ink at most this share of the paper.
int dimBlocks(int threshold, int blocks, int percent = kDimPercent, int ink = kContrastPercent)
{
    int dim = 0;
    for (int b = 0; b < blocks; b++) {
        const int paper = std::max(static_cast<int>(blockPaper[b]), kLeastPaper);
        dim += threshold * 100 > percent * paper && blockInk[b] * 100 <= ink * paper;
    }
    return dim;
}

// Fixed-point gain (x 64) per block: 0 left out, 64 as it is. Blank paper in
// a shadow is brightened too, lest it join a border at the caller's threshold.
void blockGains(int threshold, int cols, int rows)
{
    blockGain.assign(static_cast<size_t>(cols) * rows, 0);
    for (size_t b = 0; b < blockGain.size(); b++) {
        const int paper = std::max(static_cast<int>(blockPaper[b]), kLeastPaper);
        if (threshold * 100 > kGainPercent * paper)
            blockGain[b] =
                static_cast<uint8_t>(std::min(255, 64 * 100 * threshold / (kInkPercent * paper)));
    }
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            if (blockGain[static_cast<size_t>(r) * cols + c] <= 64) continue;
            for (int rr = std::max(0, r - kReach); rr <= std::min(rows - 1, r + kReach); rr++)
                for (int cc = std::max(0, c - kReach); cc <= std::min(cols - 1, c + kReach); cc++) {
                    uint8_t& g = blockGain[static_cast<size_t>(rr) * cols + cc];
                    if (g == 0) g = 64;
                }
        }
}

// out = min(255, in x gain / 64); in 16-bit lanes (255 x 255 fits), eight
// bytes at a time, where the path allows vectors.
void scaleBytes(const uint8_t* in, uint8_t* out, int n, int gain, bool vector)
{
    int i = 0;
#ifdef QUORVIX_X86
    if (vector) {
        const __m128i g = _mm_set1_epi16(static_cast<int16_t>(gain)), zero = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i lo = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), g), 6);
            const __m128i hi = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), g), 6);
            // Packing saturates at 255.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
        }
    }
#else
    (void)vector;
#endif
    for (; i < n; i++) out[i] = static_cast<uint8_t>(std::min(255, (in[i] * gain) >> 6));
}

// litFrame from the frame and the blocks' gains.
void lightFrame(const uint8_t* frame, int width, int height, int cols)
{
    const bool vector = arPathGet() != AR_PATH_PORTABLE;
    litFrame.resize(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; y++) {
        const uint8_t* gains = blockGain.data() + static_cast<size_t>(y / kLightBlock) * cols;
        const uint8_t* from = frame + static_cast<size_t>(y) * width * 4;
        uint8_t* to = litFrame.data() + static_cast<size_t>(y) * width * 4;
        for (int c = 0; c < cols; c++) {
            const int gain = gains[c];
            const size_t at = static_cast<size_t>(c) * kLightBlock * 4;
            const int n = std::min(kLightBlock, width - c * kLightBlock) * 4;
            if (gain == 0) {
                std::memset(to + at, 255, static_cast<size_t>(n));
            } else if (gain == 64) {
                std::memcpy(to + at, from + at, static_cast<size_t>(n));
            } else {
                scaleBytes(from + at, to + at, n, gain, vector);
            }
        }
    }
}

bool insideQuad(const double p[2], const double q[4][2])
{
    int sign = 0;
    for (int k = 0; k < 4; k++) {
        const double* a = q[k];
        const double* b = q[(k + 1) % 4];
        const int side = (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]) > 0 ? 1 : -1;
        if (sign == 0)
            sign = side;
        else if (side != sign)
            return false;
    }
    return true;
}

double markerCentre(const arMarker& m, int axis)
{
    return (m.corners[0][axis] + m.corners[1][axis] + m.corners[2][axis] + m.corners[3][axis]) / 4;
}

bool overlap(const arMarker& a, const arMarker& b)
{
    const double ca[2] = {markerCentre(a, 0), markerCentre(a, 1)};
    const double cb[2] = {markerCentre(b, 0), markerCentre(b, 1)};
    return insideQuad(ca, b.corners) || insideQuad(cb, a.corners);
}

// The first scan's marker that a square overlaps: -1 none. *same: the
// square is that marker's own, as good as found again.
int firstAt(const arSquareCandidate& c, const arMarker* first, int firstCount, bool* same)
{
    for (int i = 0; i < firstCount; i++) {
        const arMarker& m = first[i];
        const double diagonal =
            std::hypot(m.corners[0][0] - m.corners[2][0], m.corners[0][1] - m.corners[2][1]);
        const double off = std::hypot(c.centre[0] - m.centre[0], c.centre[1] - m.centre[1]);
        if (off < 0.25 * diagonal || insideQuad(c.centre, m.corners)) {
            *same = off < 0.05 * diagonal && 4 * c.area < 5 * m.area && 5 * c.area > 4 * m.area;
            return i;
        }
    }
    return -1;
}

// The scans so far, markers and squares, kept before another scan overwrites the tables.
void keepFirst(const arMarker* markers)
{
    std::memcpy(keptMarkers, markers, static_cast<size_t>(arMarkerCount) * sizeof(arMarker));
    keepCandidates(keptCandidates, arSquareTable, arSquareCount);
}

// Squares of another scan added to the markers of the scans before it:
// those that are new, or that are an unidentified marker's square found
// again in another shape, are described on the frame itself; a fresh marker
// replaces first ones at its place only when it is identified and they are
// not. The first markers and squares are in keptMarkers and keptCandidates
// (kept before the other scan overwrote the tables). gains: keep only
// squares centred in a brightened block (null: all).
arMarker* addFresh(const uint8_t* frame, int pair, arMarker* markers, int firstCount,
                   int firstSquares, const arSquareCandidate* candidates, int count,
                   const uint8_t* gains, int cols, int rows)
{
    // Squares worth describing, moved up to follow the first scan's.
    int added = 0;
    for (int i = 0; candidates && i < count && firstSquares + added < AR_SQUARE_MAX; i++) {
        const arSquareCandidate& c = candidates[i];
        if (gains) {
            const int bx = std::clamp(static_cast<int>(c.centre[0]) / kLightBlock, 0, cols - 1);
            const int by = std::clamp(static_cast<int>(c.centre[1]) / kLightBlock, 0, rows - 1);
            if (gains[static_cast<size_t>(by) * cols + bx] <= 64) continue;
        }
        bool same = false;
        const int at = firstAt(c, keptMarkers, firstCount, &same);
        if (at >= 0 && (same || keptMarkers[at].patternId >= 0)) continue;
        keepCandidates(&keptCandidates[firstSquares + added], &c, 1);
        added++;
    }
    keepCandidates(arSquareTable, keptCandidates, firstSquares + added);
    int described = added;
    arMarker* fresh = nullptr;
    if (added)
        fresh = pair < 0
                    ? arMarkerDescribe(frame, arSquareTable + firstSquares, &described)
                    : arMarkerPairDescribe(frame, arSquareTable + firstSquares, &described, pair);
    if (!fresh) described = 0;
    // A fresh marker overlapping first ones (either's centre within the
    // other) replaces them only when it is identified and they are not; two
    // fresh ones at one place are kept only once.
    bool dropped[AR_MARKER_MAX] = {};
    int kept = 0;
    for (int i = 0; i < described; i++) {
        const arMarker& f = fresh[i];
        bool keep = true;
        int over[AR_MARKER_MAX], overCount = 0;
        for (int k = 0; k < firstCount && keep; k++) {
            if (!overlap(f, keptMarkers[k])) continue;
            keep = f.patternId >= 0 && keptMarkers[k].patternId < 0;
            over[overCount++] = k;
        }
        for (int k = 0; k < kept && keep; k++) keep = !overlap(f, addedMarkers[k]);
        if (!keep) continue;
        for (int k = 0; k < overCount; k++) dropped[over[k]] = true;
        addedMarkers[kept++] = f;
    }
    // Both passes describe into the same table.
    int out = 0;
    for (int i = 0; i < firstCount; i++)
        if (!dropped[i]) markers[out++] = keptMarkers[i];
    for (int i = 0; i < kept && out < AR_MARKER_MAX; i++) markers[out++] = addedMarkers[i];
    arMarkerCount = out;
    arSquareCount = firstSquares + added;
    // The table now mixes two descriptions: the pattern writer finds each
    // marker's candidate by its area and centre.
    if (added) arMarkerLastSources.table = nullptr;
    return markers;
}

// The retry per block (see above), after whatever the first scan or the
// whole-frame retry left in the tables.
arMarker* retryDimBlocks(const uint8_t* frame, int threshold, int pair, arMarker* markers, int cols,
                         int rows)
{
    const int firstCount = arMarkerCount, firstSquares = arSquareCount;
    keepFirst(markers);
    blockGains(threshold, cols, rows);
    lightFrame(frame, arFrameWidth, arFrameHeight, cols);
    int count = 0;
    arSquareCandidate* candidates = findSquares(litFrame.data(), threshold, pair, &count, true);
    return addFresh(frame, pair, markers, firstCount, firstSquares, candidates, count,
                    blockGain.data(), cols, rows);
}

int identifiedCount(const arMarker* markers, int count)
{
    int n = 0;
    for (int i = 0; i < count; i++) n += markers[i].patternId >= 0;
    return n;
}

// A second threshold, taken from the whole frame's light. Unless that
// identifies more markers, or as many and finds more squares, the first
// result stays, so that the markers and the candidates (read by the pattern
// writer) stay those of the caller's threshold, and only the second's squares
// that are new there are added (a marker on a dim part of a frame whose
// other markers the caller's threshold finds).
arMarker* retryFrame(const uint8_t* frame, int threshold, int second, int pair, arMarker* markers)
{
    // Only darker frames gain from it.
    if (second < 0 || second > threshold - arSettingsInForce().preciseRetryMargin) return markers;
    const int firstCount = arMarkerCount, firstIdentified = identifiedCount(markers, arMarkerCount);
    const int firstSquares = arSquareCount;
    keepFirst(markers);
    keptSources = arMarkerLastSources;
    arMarker* retried = detectMarkers(frame, second, pair, true);
    // More identified, or as many and more squares at the frame's own
    // threshold: markers too dim or too vague to identify now, which history
    // may still know.
    if (retried) {
        const int identified = identifiedCount(retried, arMarkerCount);
        if (identified > firstIdentified ||
            (identified == firstIdentified && arMarkerCount > firstCount))
            return retried;
    }
    arMarkerLastSources = keptSources;
    arMarkerCount = firstCount;
    const int secondSquares = retried ? arSquareCount : 0;
    arSquareCount = firstSquares;
    return addFresh(frame, pair, markers, firstCount, firstSquares, arSquareTable, secondSquares,
                    nullptr, 0, 0);
}

// A third threshold well below the frame's light: under a shadow's edge or a
// steep light gradient the dimmed margin beside a marker's border falls below
// the frame's threshold and joins the border to whatever is dark beyond it,
// while the border itself stays far darker than that margin.
constexpr int kLowPercent = 60;  // of the frame's own threshold

arMarker* retryLow(const uint8_t* frame, int threshold, int second, int pair, arMarker* markers)
{
    const int low = second * kLowPercent / 100;
    if (low < 1 || low > threshold - arSettingsInForce().preciseRetryMargin) return markers;
    const int firstCount = arMarkerCount, firstSquares = arSquareCount;
    keepFirst(markers);
    int count = 0;
    arSquareCandidate* candidates = findSquares(frame, low, pair, &count, true);
    return addFresh(frame, pair, markers, firstCount, firstSquares, candidates, count, nullptr, 0,
                    0);
}

// The precise mode tries again only when enough of the frame is dim (a few
// dim blocks are mostly a dark background, and retrying them would double
// the cost of ordinary frames): first the whole frame at a threshold from its
// overall light and at one well below it, then the dim blocks at their own.
arMarker* detectWithLight(const uint8_t* frame, int threshold, int pair)
{
    arMarker* markers = detectMarkers(frame, threshold, pair);
    const arSettings& settings = arSettingsInForce();
    if (!markers || !settings.precise || !settings.preciseRetry) return markers;
    const int width = arFrameWidth, height = arFrameHeight;
    const int cols = (width + kLightBlock - 1) / kLightBlock,
              rows = (height + kLightBlock - 1) / kLightBlock;
    blockPaper.resize(static_cast<size_t>(cols) * rows);
    blockInk.resize(blockPaper.size());
    if (arLightBlocks(frame, width, height, kLightBlock, blockPaper.data(), blockInk.data(),
                      cols * rows) != cols * rows)
        return markers;
    const bool dim = dimBlocks(threshold, cols * rows) * kDimPart >= cols * rows;
    // A dark frame whose paper stays just above the caller's threshold is
    // retried whole too: a thin margin, as of a marker seen steeply, dips
    // below that threshold under noise and blur.
    const bool near =
        dim || dimBlocks(threshold, cols * rows, kNearPercent) * kDimPart >= cols * rows;
    if (!near) return markers;
    const int second = arLightThreshold(frame, width, height);
    if (!dim && (second < 0 || second > threshold - settings.preciseRetryMargin)) return markers;
    markers = retryFrame(frame, threshold, second, pair, markers);
    // The low threshold and the retry per block want a border in the nearly dim
    // or the dim blocks: printed black stays below about a quarter of its paper
    // under any light, a camera's tone curve included, and darkens the blocks
    // around it too, while the dark parts of a dimmed photograph behind the
    // markers seldom fall that far below its light ones. A count, not a
    // share: a small marker darkens as many blocks in a larger frame.
    const int blocks = cols * rows;
    if (dimBlocks(threshold, blocks, kNearPercent, kBorderPercent) >= kBorderBlocks)
        markers = retryLow(frame, threshold, second, pair, markers);
    if (dim && dimBlocks(threshold, blocks, kDimPercent, kBorderPercent) >= kBorderBlocks)
        markers = retryDimBlocks(frame, threshold, pair, markers, cols, rows);
    return markers;
}

}  // namespace

int arMarkerDetect(const uint8_t* frame, int threshold, arMarker** markers, int* count)
{
    *count = 0;
    arMarker* table = detectWithLight(frame, threshold, -1);
    if (!table) return -1;
    if (arSettingsInForce().precise) {
        // The tracks replace the carry by centre and area, which could hand
        // an identity to another square at the same place.
        arMarkerDropWeak(table, arMarkerCount);
        arMarkerTrackCount = arMarkerTrackStep(frame, arCurrentCamera.distortion, table,
                                               arMarkerCount, arMarkerTracks, arMarkerTrackCount);
    } else {
        arMarkerTrackCount = 0;
        arMarkerHistoryCarry(table, arMarkerCount, arMarkerHistory, arMarkerHistoryCount);
        arMarkerDropWeak(table, arMarkerCount);
    }
    arMarkerHistoryCount = arMarkerHistoryAge(arMarkerHistory, arMarkerHistoryCount);
    arMarkerHistoryCount =
        arMarkerHistoryRefresh(table, arMarkerCount, arMarkerHistory, arMarkerHistoryCount);
    arMarkerCount =
        arMarkerHistoryHold(table, arMarkerCount, arMarkerHistory, arMarkerHistoryCount);
    *markers = table;
    *count = arMarkerCount;
    return 0;
}

int arMarkerDetectPlain(const uint8_t* frame, int threshold, arMarker** markers, int* count)
{
    *count = 0;
    arMarker* table = detectWithLight(frame, threshold, -1);
    if (!table) return -1;
    arMarkerDropWeak(table, arMarkerCount);
    *markers = table;
    *count = arMarkerCount;
    return 0;
}

int arMarkerPairDetect(const uint8_t* frame, int threshold, arMarker** markers, int* count,
                       int camera)
{
    *count = 0;
    const int set = camera ? 0 : 1;
    arMarker* table = detectWithLight(frame, threshold, camera ? 1 : 0);
    if (!table) return -1;
    arMarkerHistoryCarry(table, arMarkerCount, arMarkerPairHistory[set],
                         arMarkerPairHistoryCount[set]);
    arMarkerDropWeak(table, arMarkerCount);
    arMarkerPairHistoryCount[set] =
        arMarkerHistoryReplace(table, arMarkerCount, arMarkerPairHistory[set]);
    *markers = table;
    *count = arMarkerCount;
    return 0;
}

int arMarkerPairDetectPlain(const uint8_t* frame, int threshold, arMarker** markers, int* count,
                            int camera)
{
    *count = 0;
    arMarker* table = detectWithLight(frame, threshold, camera ? 1 : 0);
    if (!table) return -1;
    arMarkerDropWeak(table, arMarkerCount);
    *markers = table;
    *count = arMarkerCount;
    return 0;
}
