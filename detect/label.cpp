#include "detect/label.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "camera/camera_param.h"
#include "detect/message.h"

int arLabelHalfMode = 0;
int arLabelMaskMode = 0;
uint8_t* arLabelMaskImage = nullptr;

namespace {

constexpr int kTableSize = AR_LABEL_MAX + 1;

struct LabelSet {
    int16_t* image;
    uint64_t* bits;  // one row of dark flags, a bit per grid column
    int imageWidth, imageHeight, imageHalf;
    int32_t equivalence[kTableSize];
    arLabelRegionStats stats[kTableSize];
    int32_t labelCount;
    int32_t areas[kTableSize];
    double centres[2 * kTableSize];
    arLabelBox boxes[kTableSize];
    uint8_t* mask;
};

LabelSet labelSets[2] = {
    {nullptr, nullptr, -1, -1, -1, {}, {}, 0, {}, {}, {}, nullptr},
    {nullptr, nullptr, -1, -1, -1, {}, {}, 0, {}, {}, {}, nullptr},
};
int maskHalf = -1, maskWidth = -1, maskHeight = -1;

[[noreturn]] void outOfMemory() {
    arMessagePost("malloc error!!\n");
    exit(1);
}

// Sizes the set's label image for the current grid; only a change of frame
// size or half mode reallocates.
void reserveImage(LabelSet& set, int n, int m) {
    int half = arLabelHalfMode == 1 ? 1 : 0;
    if (set.image && set.imageWidth == arFrameWidth && set.imageHeight == arFrameHeight &&
        set.imageHalf == half)
        return;
    free(set.image);
    free(set.bits);
    set.image = nullptr;
    set.bits = nullptr;
    set.imageWidth = set.imageHeight = set.imageHalf = -1;
    size_t entries = (size_t)n * (size_t)m;
    if (entries == 0) entries = 1;
    set.image = static_cast<int16_t*>(malloc(entries * sizeof(int16_t)));
    size_t words = (size_t)n / 64 + 2;
    set.bits = static_cast<uint64_t*>(malloc(words * sizeof(uint64_t)));
    if (!set.image || !set.bits) outOfMemory();
    memset(set.image, 0, entries * sizeof(int16_t));
    memset(set.bits, 0, words * sizeof(uint64_t));
    set.imageWidth = arFrameWidth;
    set.imageHeight = arFrameHeight;
    set.imageHalf = half;
}

void prepareMask(int setIndex, int n, int m) {
    int half = arLabelHalfMode;
    if (half != maskHalf || arFrameWidth != maskWidth || arFrameHeight != maskHeight) {
        arLabelFreeImages();
        maskHalf = half;
        maskWidth = arFrameWidth;
        maskHeight = arFrameHeight;
    }
    LabelSet& set = labelSets[setIndex];
    if (set.mask) return;
    set.mask = static_cast<uint8_t*>(malloc((size_t)4 * arFrameWidth * arFrameHeight));
    if (!set.mask) outOfMemory();
    memset(set.mask, 0, (size_t)4 * n * m);
    if (setIndex == 0) arLabelMaskImage = set.mask;
}

// Representative of provisional label p: the smallest label of its class.
// Parents always point to smaller labels, so halving keeps that invariant.
inline int32_t findRoot(int32_t* eq, int32_t p) {
    while (eq[p - 1] != p) {
        eq[p - 1] = eq[eq[p - 1] - 1];
        p = eq[p - 1];
    }
    return p;
}

// Joins the classes of p and q (the larger root is linked under the smaller)
// and returns the joint representative.
inline int32_t mergeLabels(int32_t* eq, int32_t p, int32_t q) {
    int32_t rp = findRoot(eq, p);
    int32_t rq = findRoot(eq, q);
    if (rp == rq) return rp;
    if (rp < rq) {
        eq[rq - 1] = rp;
        return rp;
    }
    eq[rp - 1] = rq;
    return rq;
}

// Adds the dark pixels x0 .. x1 of row y to a label's statistics.
inline void addRun(arLabelRegionStats& s, int x0, int x1, int y) {
    int32_t count = x1 - x0 + 1;
    s.pixelCount += count;
    s.sumX += (int64_t)(x0 + x1) * count / 2;
    s.sumY += (int64_t)y * count;
    if (x0 < s.minX) s.minX = x0;
    if (x1 > s.maxX) s.maxX = x1;
    if (y < s.minY) s.minY = y;
    if (y > s.maxY) s.maxY = y;
}

// First set bit at or after `from`, or -1.
inline int nextSet(const uint64_t* bits, int from, int words) {
    int w = from >> 6;
    if (w >= words) return -1;
    uint64_t word = bits[w] & (~0ull << (from & 63));
    while (!word) {
        if (++w >= words) return -1;
        word = bits[w];
    }
    return w * 64 + __builtin_ctzll(word);
}

// First clear bit at or after `from`; the row's last grid column is always clear.
inline int nextClear(const uint64_t* bits, int from) {
    int w = from >> 6;
    uint64_t word = ~bits[w] & (~0ull << (from & 63));
    while (!word) word = ~bits[++w];
    return w * 64 + __builtin_ctzll(word);
}

inline uint32_t pixelSum(const uint8_t* p) {
    return (uint32_t)p[0] + p[1] + p[2];
}

// Sets bit x of `bits` for every dark grid pixel x = 1 .. n-2 of one row; all
// other bits are 0. limit is 3 x threshold clamped to -1 .. 765 (-1: none dark).
void classifyRow(const uint8_t* row, int n, bool half, int32_t limit, uint64_t* bits) {
    memset(bits, 0, sizeof(uint64_t) * (size_t)((n + 63) / 64));
    if (limit < 0) return;
    const int step = half ? 8 : 4;
    const int end = n - 1;
    int x = 1;
#ifdef __SSE2__
    const __m128i low = _mm_set1_epi32(0xff);
    const __m128i bound = _mm_set1_epi32(limit + 1);
    // Dark flags of the four grid pixels x .. x+3.
    auto dark4 = [&](int x) -> uint64_t {
        __m128i v;
        if (!half) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + (size_t)x * 4));
        } else {
            // Frame pixels 2x, 2x+2, 2x+4, 2x+6.
            __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(row + (size_t)x * 8));
            __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(row + (size_t)x * 8 + 16));
            v = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        }
        __m128i sum = _mm_add_epi32(
            _mm_and_si128(v, low),
            _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(v, 8), low),
                          _mm_and_si128(_mm_srli_epi32(v, 16), low)));
        return (uint64_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(bound, sum)));
    };
    auto store = [&](int x, uint64_t dark) {
        int shift = x & 63;
        bits[x >> 6] |= dark << shift;
        if (shift) bits[(x >> 6) + 1] |= dark >> (64 - shift);
    };
    for (; x + 16 <= end; x += 16) {
        uint64_t dark = dark4(x) | dark4(x + 4) << 4 | dark4(x + 8) << 8 | dark4(x + 12) << 12;
        if (dark) store(x, dark);
    }
    for (; x + 4 <= end; x += 4) {
        uint64_t dark = dark4(x);
        if (dark) store(x, dark);
    }
#endif
    for (; x < end; x++)
        if (pixelSum(row + (size_t)x * step) <= (uint32_t)limit) bits[x >> 6] |= 1ull << (x & 63);
}

}  // namespace

void arLabelGridSize(int* n, int* m) {
    if (arLabelHalfMode == 1) {
        *n = arFrameWidth / 2;
        *m = arFrameHeight / 2;
    } else {
        *n = arFrameWidth;
        *m = arFrameHeight;
    }
}

int16_t* arLabelScan(const uint8_t* frame, int threshold, int setIndex) {
    if (!frame) {
        arErrorSet("no frame");
        return nullptr;
    }
    if (setIndex < 0 || setIndex > 1) {
        arErrorSet("no such camera");
        return nullptr;
    }
    if (arFrameWidth <= 0 || arFrameHeight <= 0) {
        arErrorSet("no frame size: no camera installed");
        return nullptr;
    }
    int n, m;
    arLabelGridSize(&n, &m);
    if ((long)n * (long)m > AR_LABEL_IMAGE_LIMIT) {
        arErrorSet("frame too large: over 8192 x 8192 pixels to label");
        return nullptr;
    }

    LabelSet& set = labelSets[setIndex];
    reserveImage(set, n, m);
    uint8_t* mask = nullptr;
    if (arLabelMaskMode) {
        prepareMask(setIndex, n, m);
        mask = set.mask;
    }

    int16_t* image = set.image;
    int32_t* eq = set.equivalence;
    arLabelRegionStats* stats = set.stats;
    if (m > 0) {
        memset(image, 0, sizeof(int16_t) * (size_t)n);
        memset(image + (size_t)(m - 1) * n, 0, sizeof(int16_t) * (size_t)n);
    }

    const bool half = arLabelHalfMode == 1;
    long wide = 3L * threshold;
    const int32_t limit = wide < 0 ? -1 : wide > 765 ? 765 : (int32_t)wide;
    const size_t frameRow = (size_t)arFrameWidth * 4;
    uint64_t* bits = set.bits;
    const int words = (n + 63) / 64;
    int32_t created = 0;

    for (int y = 1; n >= 3 && y < m - 1; y++) {
        const uint8_t* src = frame + (size_t)(half ? 2 * y : y) * frameRow;
        int16_t* cur = image + (size_t)y * n;
        const int16_t* prev = cur - n;
        memset(cur, 0, sizeof(int16_t) * (size_t)n);
        classifyRow(src, n, half, limit, bits);

        if (mask) {
            uint8_t* mrow = mask + (size_t)y * n * 4;
            for (int x = 1; x < n - 1; x++) {
                uint8_t v = (bits[x >> 6] >> (x & 63)) & 1 ? 255 : 0;
                mrow[x * 4] = v;
                mrow[x * 4 + 1] = v;
                mrow[x * 4 + 2] = v;
            }
        }

        // Runs of dark pixels from left to right. A run is one region, so its
        // statistics may go to any of its labels: they go to its last one.
        for (int x0 = nextSet(bits, 1, words); x0 >= 0;) {
            const int x1 = nextClear(bits, x0) - 1;
            int32_t label = 0;
            for (int x = x0; x <= x1; x++) {
                int32_t up = prev[x];
                if (up > 0) {
                    label = up;
                } else {
                    int32_t right = prev[x + 1], left = prev[x - 1], west = cur[x - 1];
                    if (right > 0 && left > 0) {
                        label = mergeLabels(eq, right, left);
                    } else if (right > 0 && west > 0) {
                        label = mergeLabels(eq, right, west);
                    } else if (right > 0) {
                        label = right;
                    } else if (left > 0) {
                        label = left;
                    } else if (west > 0) {
                        label = west;
                    } else {
                        if (created >= AR_LABEL_MAX) {
                            arErrorSet("too many regions: over 32767 provisional labels");
                            return nullptr;
                        }
                        label = ++created;
                        eq[label - 1] = label;
                        stats[label - 1] = {0, 0, 0, n, 0, m, 0};
                    }
                }
                cur[x] = (int16_t)label;
            }
            addRun(stats[label - 1], x0, x1, y);
            x0 = nextSet(bits, x1 + 2, words);
        }
    }

    // Final labels in raster order of each class's first (smallest) label.
    // Parents are smaller than their children, so they are already final.
    int32_t count = 0;
    for (int32_t k = 1; k <= created; k++) {
        if (eq[k - 1] == k)
            eq[k - 1] = ++count;
        else
            eq[k - 1] = eq[eq[k - 1] - 1];
    }
    set.labelCount = count;
    if (count == 0) return image;

    for (int32_t i = 0; i < count; i++) {
        set.areas[i] = 0;
        set.centres[2 * i] = 0.0;
        set.centres[2 * i + 1] = 0.0;
        set.boxes[i] = {n, 0, m, 0};
    }
    for (int32_t k = 1; k <= created; k++) {
        const arLabelRegionStats& s = stats[k - 1];
        int32_t i = eq[k - 1] - 1;
        set.areas[i] += s.pixelCount;
        set.centres[2 * i] += (double)s.sumX;
        set.centres[2 * i + 1] += (double)s.sumY;
        arLabelBox& b = set.boxes[i];
        if (s.minX < b.minX) b.minX = s.minX;
        if (s.maxX > b.maxX) b.maxX = s.maxX;
        if (s.minY < b.minY) b.minY = s.minY;
        if (s.maxY > b.maxY) b.maxY = s.maxY;
    }
    for (int32_t i = 0; i < count; i++) {
        set.centres[2 * i] /= set.areas[i];
        set.centres[2 * i + 1] /= set.areas[i];
    }
    return image;
}

static int16_t* labelInto(int setIndex, const uint8_t* frame, int threshold, int* labelCount,
                          int32_t** areas, double** centres, arLabelBox** boxes,
                          int32_t** equivalence) {
    int16_t* image = arLabelScan(frame, threshold, setIndex);
    if (!image) return nullptr;
    LabelSet& set = labelSets[setIndex];
    *labelCount = set.labelCount;
    if (set.labelCount > 0) {
        *areas = set.areas;
        *centres = set.centres;
        *boxes = set.boxes;
        *equivalence = set.equivalence;
    }
    return image;
}

int16_t* arLabelFrame(const uint8_t* frame, int threshold, int* labelCount, int32_t** areas,
                      double** centres, arLabelBox** boxes, int32_t** equivalence) {
    return labelInto(0, frame, threshold, labelCount, areas, centres, boxes, equivalence);
}

int16_t* arLabelPairFrame(const uint8_t* frame, int threshold, int* labelCount, int32_t** areas,
                          double** centres, arLabelBox** boxes, int32_t** equivalence, int camera) {
    return labelInto(camera ? 0 : 1, frame, threshold, labelCount, areas, centres, boxes,
                     equivalence);
}

int arLabelGetTables(int* labelCount, int32_t** areas, arLabelBox** boxes, double** centres) {
    return arLabelPairGetTables(labelCount, areas, boxes, centres, 1);
}

int arLabelPairGetTables(int* labelCount, int32_t** areas, arLabelBox** boxes, double** centres,
                         int camera) {
    LabelSet& set = labelSets[camera ? 0 : 1];
    *labelCount = set.labelCount;
    *areas = set.areas;
    *boxes = set.boxes;
    *centres = set.centres;
    return 0;
}

void arLabelFreeImages() {
    for (LabelSet& set : labelSets) {
        free(set.mask);
        set.mask = nullptr;
    }
    arLabelMaskImage = nullptr;
}
