/*
 * Turns labelled image regions into four-cornered candidates: a region that passes the area and
 * border tests has its outer contour traced into a table slot, then its corners found by recursive
 * splitting of that contour. A pass over pairs drops near-duplicates, the survivors are packed to
 * the front of the table, and half-mode results are scaled to frame pixels last. The 16-bit and
 * 32-bit label images share the same templates. The table, its count and the rotation buffers are
 * static storage, so extractions must not overlap, and a new one overwrites the previous result.
 */
#include "detect/square.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVIX_X86 1
#endif

#include "camera/camera_param.h"
#include "detect/label.h"
#include "base/message.h"

arSquareCandidate arSquareTable[AR_SQUARE_MAX];
int32_t arSquareCount = 0;

namespace {

// Neighbour steps clockwise on screen (y down), starting upward.
constexpr int kStepX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr int kStepY[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

// Contour points before a trace gives up; the closing repeat makes it 9,999 stored.
constexpr int kMaxTracePoints = AR_SQUARE_MAX_POINTS - 1;

// Scratch for the head of a contour while traceContour rotates it; shared by both label widths.
int32_t rotateX[AR_SQUARE_MAX_POINTS];
int32_t rotateY[AR_SQUARE_MAX_POINTS];

// Copies only the pointCount points in use, not the full arrays; entries of dest beyond that keep
// their old contents.
void copyCandidate(arSquareCandidate& dest, const arSquareCandidate& src)
{
    dest.area = src.area;
    dest.centre[0] = src.centre[0];
    dest.centre[1] = src.centre[1];
    dest.pointCount = src.pointCount;
    std::memcpy(dest.pointX, src.pointX, (size_t)src.pointCount * sizeof(int32_t));
    std::memcpy(dest.pointY, src.pointY, (size_t)src.pointCount * sizeof(int32_t));
    for (int i = 0; i < 5; i++) dest.cornerIndex[i] = src.cornerIndex[i];
}

// The point of from .. end-1 farthest from the chord a x + b y + c = 0,
// continuing a search whose largest squared value of a x + b y + c so far is
// *best, at index `index`: the first of the largest wins.
int farthestFrom(const int32_t* pointX, const int32_t* pointY, int from, int end, double a,
                 double b, double c, double* best, int index)
{
    for (int i = from; i < end; i++) {
        double t = a * pointX[i] + b * pointY[i] + c;
        // The strict comparison keeps the earlier of two equally far points, which the AVX2 form
        // has to reproduce.
        if (t * t > *best) {
            *best = t * t;
            index = i;
        }
    }
    return index;
}

// The point of start+1 .. end-1 farthest from the chord, or index 0 and 0.0
// when every point lies on it.
int farthestPlain(const int32_t* pointX, const int32_t* pointY, int start, int end, double a,
                  double b, double c, double* best)
{
    *best = 0.0;
    // The index 0 handed in is returned unchanged when *best stays 0.0, so callers must test *best
    // before using the index.
    return farthestFrom(pointX, pointY, start + 1, end, a, b, c, best, 0);
}

#ifdef QUORVIX_X86
// The same, four points at a time: each lane keeps its own first largest
// value (the same products and sums as the plain loop), and of lanes that
// share the largest the earliest point wins.
__attribute__((target("avx2"))) int farthestAvx2(const int32_t* pointX, const int32_t* pointY,
                                                 int start, int end, double a, double b, double c,
                                                 double* best)
{
    // The target attribute builds just this function for AVX2, so it may run only after arPathGet
    // has reported that path.
    const __m256d va = _mm256_set1_pd(a), vb = _mm256_set1_pd(b), vc = _mm256_set1_pd(c);
    __m256d top = _mm256_setzero_pd();
    __m256d at = _mm256_setzero_pd();
    // Point indices are kept as doubles so that the mask which selects the larger squares can
    // select their indices too.
    __m256d index = _mm256_setr_pd(start + 1, start + 2, start + 3, start + 4);
    const __m256d four = _mm256_set1_pd(4.0);
    int i = start + 1;
    for (; i + 4 <= end; i += 4) {
        const __m256d x =
            _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pointX + i)));
        const __m256d y =
            _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pointY + i)));
        const __m256d t =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(va, x), _mm256_mul_pd(vb, y)), vc);
        const __m256d square = _mm256_mul_pd(t, t);
        const __m256d larger = _mm256_cmp_pd(square, top, _CMP_GT_OQ);
        top = _mm256_blendv_pd(top, square, larger);
        at = _mm256_blendv_pd(at, index, larger);
        index = _mm256_add_pd(index, four);
    }
    double tops[4], ats[4];
    _mm256_storeu_pd(tops, top);
    _mm256_storeu_pd(ats, at);
    int found = 0;
    *best = 0.0;
    for (int lane = 0; lane < 4; lane++) {
        const int laneIndex = (int)ats[lane];
        // Lanes are visited by number, not by point order, hence the index test on ties: if lane 0
        // holds its largest at start + 5 and lane 2 the same value at start + 3, lane 2 replaces
        // lane 0. Zero is excluded, so a lane that found nothing cannot win.
        if (tops[lane] > *best || (tops[lane] == *best && tops[lane] > 0.0 && laneIndex < found)) {
            *best = tops[lane];
            found = laneIndex;
        }
    }
    // The up to three points left over come after all the vector ones, so the strict comparison in
    // the plain loop still favours the earliest.
    return farthestFrom(pointX, pointY, i, end, a, b, c, best, found);
}
#endif

}  // namespace

namespace {

// Walks the region's border pixel by pixel, then rotates the closed chain so that it starts at an
// extreme point. On failure the candidate may be partly written and its pointCount is not updated.
template <typename T>
int traceContour(const T* labelImage, const int32_t* equivalence, int label, const arLabelBox* box,
                 arSquareCandidate* candidate)
{
    int n, m;
    arLabelGridSize(&n, &m);
    int y0 = box->minY;
    int startX = -1;
    if (y0 >= 0 && y0 < m) {
        int from = box->minX < 0 ? 0 : box->minX;
        int to = box->maxX > n - 1 ? n - 1 : box->maxX;
        const T* row = labelImage + (size_t)y0 * n;
        for (int x = from; x <= to; x++) {
            int p = row[x];
            // Pixels hold provisional labels counted from 1, with 0 or less as background;
            // equivalence maps label p, at index p - 1, to its final label.
            if (p > 0 && equivalence[p - 1] == label) {
                startX = x;
                break;
            }
        }
    }
    if (startX < 0) {
        arMessagePost("??? 1\n");
        return -1;
    }

    // Labelled pixels never lie on the outermost grid rows or columns, so
    // every neighbour probed below is inside the label image.
    int32_t* px = candidate->pointX;
    int32_t* py = candidate->pointY;
    // The eight neighbour steps as offsets in the label image; the walk keeps
    // its position as an index there and its coordinates alongside.
    ptrdiff_t offset[8];
    for (int k = 0; k < 8; k++) offset[k] = (ptrdiff_t)kStepY[k] * n + kStepX[k];
    px[0] = startX;
    py[0] = y0;
    int count = 1;
    // Makes the first probe (5 + 5) & 7 = 2, to the right: the start is the region's first pixel
    // in the top row of its box, so the clockwise search begins on the side where the region can
    // continue.
    int d = 5;
    int x = startX, y = y0;
    const T* at = labelImage + (size_t)y0 * n + startX;
    for (;;) {
        // Resumes one step clockwise of the direction back to the previous pixel, which keeps the
        // walk on the outer edge. After a move right (2) the way back is 6, so probing starts at
        // 7, up and left.
        d = (d + 5) & 7;
        int i;
        for (i = 0; i < 8; i++) {
            // Any positive label counts here; equivalence is consulted only to find the start
            // pixel.
            if (at[offset[d]] > 0) break;
            d = (d + 1) & 7;
        }
        // All eight neighbours are background, so the region is a single pixel and has no contour
        // to follow.
        if (i == 8) {
            arMessagePost("??? 2\n");
            return -1;
        }
        at += offset[d];
        x += kStepX[d];
        y += kStepY[d];
        px[count] = x;
        py[count] = y;
        // The return to the start is already stored at index count but not counted, so count is
        // the number of points before the closing repeat.
        if (x == startX && y == y0) break;
        count++;
        if (count == kMaxTracePoints) {
            arMessagePost("??? 3\n");
            return -1;
        }
    }

    // Start the chain at the point farthest from the first pixel.
    int v = 0;
    long best = 0;
    for (int i = 1; i < count; i++) {
        long dx = px[i] - startX, dy = py[i] - y0;
        long dist = dx * dx + dy * dy;
        if (dist > best) {
            best = dist;
            v = i;
        }
    }
    // With six points and v = 2, the order 0 1 2 3 4 5 becomes 2 3 4 5 0 1. The head is saved
    // first because moving the tail forward overwrites it, and memmove is needed because the
    // tail's old and new places can overlap.
    if (v > 0) {
        const size_t head = (size_t)v * sizeof(int32_t);
        const size_t tail = (size_t)(count - v) * sizeof(int32_t);
        std::memcpy(rotateX, px, head);
        std::memcpy(rotateY, py, head);
        std::memmove(px, px + v, tail);
        std::memmove(py, py + v, tail);
        std::memcpy(px + (count - v), rotateX, head);
        std::memcpy(py + (count - v), rotateY, head);
    }
    // The old closing entry repeated the first traced pixel; it must now repeat the rotated
    // chain's first point, since the corner search treats the last index as point 0 again.
    px[count] = px[0];
    py[count] = py[0];
    candidate->pointCount = count + 1;
    return 0;
}

}  // namespace

int arSquareTraceContour(const int16_t* labelImage, const int32_t* equivalence, int label,
                         const arLabelBox* box, arSquareCandidate* candidate)
{
    return traceContour(labelImage, equivalence, label, box, candidate);
}

int arSquareTraceContourWide(const int32_t* labelImage, const int32_t* equivalence, int label,
                             const arLabelBox* box, arSquareCandidate* candidate)
{
    return traceContour(labelImage, equivalence, label, box, candidate);
}

// Splits at the farthest point and recurses on both halves. Results are appended from *foundCount
// on, so the caller sets it to 0 before a fresh search.
int arSquareSplitSide(const int32_t* pointX, const int32_t* pointY, int start, int end,
                      double limit, int found[6], int* foundCount)
{
    // Coefficients of the line through both end points, not normalised. For a chord from (0, 0) to
    // (10, 0) they are 0, -10, 0; the point (5, 3) gives -30, and 900 / 100 = 9 is its squared
    // distance.
    long ia = (long)pointY[end] - pointY[start];
    long ib = (long)pointX[start] - pointX[end];
    long ic = (long)pointX[end] * pointY[start] - (long)pointY[end] * pointX[start];
    // A chord of zero length puts every point at distance 0 from it.
    if (ia == 0 && ib == 0) return 0;
    double a = (double)ia, b = (double)ib, c = (double)ic;

    double best;
#ifdef QUORVIX_X86
    const int index = arPathGet() == AR_PATH_AVX2
                          ? farthestAvx2(pointX, pointY, start, end, a, b, c, &best)
                          : farthestPlain(pointX, pointY, start, end, a, b, c, &best);
#else
    const int index = farthestPlain(pointX, pointY, start, end, a, b, c, &best);
#endif
    // No point off the chord means nothing to split, whatever the limit (a
    // negative one would otherwise split at index 0 without end).
    if (best > 0.0 && best / (a * a + b * b) > limit) {
        // The half before index is searched first, then index is stored, then the half after it;
        // this order is what leaves found in contour order. Since index lies strictly between
        // start and end, both halves are shorter and the recursion ends.
        if (arSquareSplitSide(pointX, pointY, start, index, limit, found, foundCount) < 0)
            return -1;
        if (*foundCount > 5) return -1;
        found[(*foundCount)++] = index;
        if (arSquareSplitSide(pointX, pointY, index, end, limit, found, foundCount) < 0) return -1;
    }
    return 0;
}

int arSquareFindCorners(int area, arSquareCandidate* candidate, double cornerFactor)
{
    const int32_t* px = candidate->pointX;
    const int32_t* py = candidate->pointY;
    int last = candidate->pointCount - 1;

    // Point 0 is taken as one corner; the point farthest from it, f, is taken as a second and cuts
    // the closed chain into two parts.
    long best = 0;
    int f = 0;
    for (int i = 1; i < last; i++) {
        long dx = (long)px[i] - px[0], dy = (long)py[i] - py[0];
        long dist = dx * dx + dy * dy;
        if (dist > best) {
            best = dist;
            f = i;
        }
    }
    // A squared distance, proportional to the area so that the tolerance grows with the square's
    // side: area 7500 with cornerFactor 1 gives 100, so a point must be more than 10 pixels off
    // its chord. Area and contour must be in the same units.
    double limit = area / 0.75 * 0.01 * cornerFactor;

    int a[6], b[6];
    int na = 0, nb = 0;
    if (arSquareSplitSide(px, py, 0, f, limit, a, &na) < 0) return -1;
    if (arSquareSplitSide(px, py, f, last, limit, b, &nb) < 0) return -1;

    int* corner = candidate->cornerIndex;
    // One corner on each part: f is the corner opposite point 0.
    if (na == 1 && nb == 1) {
        corner[1] = a[0];
        corner[2] = f;
        // Both missing corners lie between 0 and f, so f is a neighbour of point 0. Cutting that
        // part at its middle index must put exactly one corner in each half.
        corner[3] = b[0];
    } else if (na > 1 && nb == 0) {
        int mid = f / 2;
        na = nb = 0;
        if (arSquareSplitSide(px, py, 0, mid, limit, a, &na) < 0) return -1;
        if (arSquareSplitSide(px, py, mid, f, limit, b, &nb) < 0) return -1;
        if (na != 1 || nb != 1) return -1;
        corner[1] = a[0];
        corner[2] = b[0];
        // The mirrored case: f is corner 1 and the other two follow it. With f = 30 and last = 100
        // the cut is at index 65.
        corner[3] = f;
    } else if (na == 0 && nb > 1) {
        int mid = (f + last) / 2;
        na = nb = 0;
        if (arSquareSplitSide(px, py, f, mid, limit, a, &na) < 0) return -1;
        if (arSquareSplitSide(px, py, mid, last, limit, b, &nb) < 0) return -1;
        if (na != 1 || nb != 1) return -1;
        corner[1] = f;
        corner[2] = a[0];
        corner[3] = b[0];
    } else {
        return -1;
    }
    // Index last is the repeat of point 0, so side i runs from cornerIndex[i] to cornerIndex[i +
    // 1] without wrapping, the fourth side included.
    corner[0] = 0;
    corner[4] = last;
    return 0;
}

namespace {

// Works in label-grid units until the final scaling, so areas, limits and contour points agree
// with one another throughout.
template <typename T>
arSquareCandidate* extract(const T* labelImage, int labelCount, const int32_t* equivalence,
                           const int32_t* areas, const double* centres, const arLabelBox* boxes,
                           int maxArea, int minArea, double cornerFactor, double looseFactor,
                           int* count)
{
    int n, m;
    arLabelGridSize(&n, &m);
    const bool half = arSettingsInForce().labelHalfMode == 1;
    // A half-size grid has a quarter of the pixels; integer division rounds the limits down, for
    // example 70 to 17.
    if (half) {
        maxArea /= 4;
        minArea /= 4;
    }
    // A missing table leaves no labels to visit, so the call ends normally with 0 candidates.
    if (!labelImage || !equivalence || !areas || !centres || !boxes) labelCount = 0;

    int found = 0;
    bool loose[AR_SQUARE_MAX] = {};
    for (int j = 1; j <= labelCount && found < AR_SQUARE_MAX; j++) {
        int area = areas[j - 1];
        if (area < minArea || area > maxArea) continue;
        const arLabelBox& box = boxes[j - 1];
        // Keeps boxes at least two pixels inside the grid: with n = 320, x may span 2 to 317. The
        // contour walk relies on this margin, as it probes neighbours without bounds checks.
        if (box.minX <= 1 || box.maxX >= n - 2 || box.minY <= 1 || box.maxY >= m - 2) continue;
        // The slot is filled in place and claimed only by found++ at the end; a region rejected on
        // the way leaves it to the next one.
        arSquareCandidate& entry = arSquareTable[found];
        if (traceContour(labelImage, equivalence, j, &box, &entry) < 0) continue;
        if (arSquareFindCorners(area, &entry, cornerFactor) < 0) {
            // The contour is still in the slot, so the second attempt only repeats the corner
            // search.
            if (looseFactor <= 0 || arSquareFindCorners(area, &entry, looseFactor) < 0) continue;
            loose[found] = true;
        }
        entry.area = area;
        entry.centre[0] = centres[2 * (j - 1)];
        entry.centre[1] = centres[2 * (j - 1) + 1];
        found++;
    }

    // Of two candidates with close centres only the larger stays (the later
    // one on equal areas). Marked candidates have area 0 and mark nothing.
    for (int a = 0; a < found; a++) {
        for (int b = a + 1; b < found; b++) {
            arSquareCandidate& ca = arSquareTable[a];
            arSquareCandidate& cb = arSquareTable[b];
            double dx = ca.centre[0] - cb.centre[0];
            double dy = ca.centre[1] - cb.centre[1];
            double d2 = dx * dx + dy * dy;
            // A square of four clear corners stays before a loose one.
            if (loose[a] != loose[b]) {
                arSquareCandidate& weak = loose[a] ? ca : cb;
                // The larger area sets the radius whichever candidate is loose: a loose one of
                // 1000 beside a clear one of 400 goes if the squared centre distance is below 250.
                if (d2 < std::max(ca.area, cb.area) / 4) weak.area = 0;
            } else if (ca.area > cb.area) {
                // Compares squared distance with a quarter of the area, so at area 400 centres
                // less than 10 pixels apart count as the same square.
                if (d2 < ca.area / 4) cb.area = 0;
            } else {
                if (d2 < cb.area / 4) ca.area = 0;
            }
        }
    }
    int kept = 0;
    for (int i = 0; i < found; i++) {
        if (arSquareTable[i].area == 0) continue;
        // kept never exceeds i, so packing forward overwrites only dropped entries or ones already
        // moved.
        if (i != kept) copyCandidate(arSquareTable[kept], arSquareTable[i]);
        kept++;
    }

    if (half) {
        for (int i = 0; i < kept; i++) {
            arSquareCandidate& c = arSquareTable[i];
            // Lengths double and areas quadruple; cornerIndex holds positions in the chain, not
            // coordinates, and stays valid.
            c.area *= 4;
            c.centre[0] *= 2.0;
            c.centre[1] *= 2.0;
            for (int k = 0; k < c.pointCount; k++) {
                c.pointX[k] *= 2;
                c.pointY[k] *= 2;
            }
        }
    }
    arSquareCount = kept;
    *count = kept;
    return arSquareTable;
}

}  // namespace

arSquareCandidate* arSquareExtract(const int16_t* labelImage, int labelCount,
                                   const int32_t* equivalence, const int32_t* areas,
                                   const double* centres, const arLabelBox* boxes, int maxArea,
                                   int minArea, double cornerFactor, int* count, double looseFactor)
{
    return extract(labelImage, labelCount, equivalence, areas, centres, boxes, maxArea, minArea,
                   cornerFactor, looseFactor, count);
}

arSquareCandidate* arSquareExtractWide(const int32_t* labelImage, int labelCount,
                                       const int32_t* equivalence, const int32_t* areas,
                                       const double* centres, const arLabelBox* boxes, int maxArea,
                                       int minArea, double cornerFactor, int* count,
                                       double looseFactor)
{
    return extract(labelImage, labelCount, equivalence, areas, centres, boxes, maxArea, minArea,
                   cornerFactor, looseFactor, count);
}

// Adjusts both limits in place from the current frame size. A frame with four times the base pixel
// count turns a limit of 70 into 280; adding 0.5 rounds to the nearest integer.
void arSquareAreaLimits(int* maxArea, int* minArea)
{
    long pixels = (long)arFrameWidth * arFrameHeight;
    if (pixels <= AR_LABEL_BASE_PIXELS) return;
    double scale = (double)pixels / (double)AR_LABEL_BASE_PIXELS;
    *maxArea = (int)(*maxArea * scale + 0.5);
    *minArea = (int)(*minArea * scale + 0.5);
}
