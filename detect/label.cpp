#include "detect/label.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVIX_X86 1
#endif

#include "camera/camera_param.h"
#include "base/message.h"

uint8_t* arLabelMaskImage = nullptr;

namespace {

constexpr int32_t kTableSize = AR_LABEL_MAX + 1;
constexpr size_t kSpanSlack = 16;  // bytes past a label image's end (see copySpan)

struct LabelSet {
    int16_t* image;
    int32_t* wide;  // 32-bit labels, only for scans past AR_LABEL_MAX
    size_t wideEntries;
    bool wideScan;   // the last scan used `wide`
    uint64_t* bits;  // two rows of dark flags, a bit per grid column
    int imageWidth, imageHeight, imageHalf;
    // Per provisional label (equivalence, stats) and per final label (the
    // rest); `capacity` entries each, grown only by wide scans.
    int32_t capacity;
    int32_t* equivalence;
    arLabelRegionStats* stats;
    int32_t* areas;
    double* centres;
    arLabelBox* boxes;
    int32_t labelCount;
    uint8_t* mask;
};

LabelSet labelSets[2] = {};
int maskHalf = -1, maskWidth = -1, maskHeight = -1;

[[noreturn]] void outOfMemory()
{
    arMessagePost("malloc error!!\n");
    exit(1);
}

template <typename T>
void growArray(T*& array, size_t entries)
{
    T* grown = static_cast<T*>(realloc(array, entries * sizeof(T)));
    if (!grown) outOfMemory();
    array = grown;
}

void growTables(LabelSet& set, int32_t capacity)
{
    if (set.capacity >= capacity) return;
    growArray(set.equivalence, (size_t)capacity);
    growArray(set.stats, (size_t)capacity);
    growArray(set.areas, (size_t)capacity);
    growArray(set.centres, 2 * (size_t)capacity);
    growArray(set.boxes, (size_t)capacity);
    set.capacity = capacity;
}

// Sizes the set's label image for the current grid; only a change of frame
// size or half mode reallocates.
void reserveImage(LabelSet& set, int n, int m)
{
    growTables(set, kTableSize);
    int half = arSettingsInForce().labelHalfMode == 1 ? 1 : 0;
    if (set.image && set.imageWidth == arFrameWidth && set.imageHeight == arFrameHeight &&
        set.imageHalf == half)
        return;
    free(set.image);
    free(set.bits);
    free(set.wide);
    set.wide = nullptr;
    set.wideEntries = 0;
    set.wideScan = false;
    set.image = nullptr;
    set.bits = nullptr;
    set.imageWidth = set.imageHeight = set.imageHalf = -1;
    size_t entries = (size_t)n * (size_t)m;
    if (entries == 0) entries = 1;
    set.image = static_cast<int16_t*>(malloc(entries * sizeof(int16_t) + kSpanSlack));
    size_t words = 2 * ((size_t)n / 64 + 2);
    set.bits = static_cast<uint64_t*>(malloc(words * sizeof(uint64_t)));
    if (!set.image || !set.bits) outOfMemory();
    memset(set.image, 0, entries * sizeof(int16_t));
    memset(set.bits, 0, words * sizeof(uint64_t));
    set.imageWidth = arFrameWidth;
    set.imageHeight = arFrameHeight;
    set.imageHalf = half;
}

void prepareMask(int setIndex, int n, int m)
{
    int half = arSettingsInForce().labelHalfMode == 1 ? 1 : 0;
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
inline int32_t findRoot(int32_t* eq, int32_t p)
{
    while (eq[p - 1] != p) {
        eq[p - 1] = eq[eq[p - 1] - 1];
        p = eq[p - 1];
    }
    return p;
}

// Joins the classes of p and q (the larger root is linked under the smaller)
// and returns the joint representative.
inline int32_t mergeLabels(int32_t* eq, int32_t p, int32_t q)
{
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
inline void addRun(arLabelRegionStats& s, int x0, int x1, int y)
{
    int32_t count = x1 - x0 + 1;
    s.pixelCount += count;
    // (x0 + x1) * count is even and not negative: the shift halves it exactly.
    s.sumX += ((int64_t)(x0 + x1) * count) >> 1;
    s.sumY += (int64_t)y * count;
    // Selects, not branches: on noise they go either way.
    s.minX = x0 < s.minX ? x0 : s.minX;
    s.maxX = x1 > s.maxX ? x1 : s.maxX;
    s.minY = y < s.minY ? y : s.minY;
    s.maxY = y > s.maxY ? y : s.maxY;
}

// First set bit at or after `from`, or -1.
inline int nextSet(const uint64_t* bits, int from, int words)
{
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
inline int nextClear(const uint64_t* bits, int from)
{
    int w = from >> 6;
    uint64_t word = ~bits[w] & (~0ull << (from & 63));
    while (!word) word = ~bits[++w];
    return w * 64 + __builtin_ctzll(word);
}

// Whether any bit from a to b (inclusive) is set.
inline bool anySet(const uint64_t* bits, int a, int b)
{
    int wa = a >> 6, wb = b >> 6;
    uint64_t lo = ~0ull << (a & 63), hi = ~0ull >> (63 - (b & 63));
    if (wa == wb) return bits[wa] & lo & hi;
    if (bits[wa] & lo) return true;
    for (int w = wa + 1; w < wb; w++)
        if (bits[w]) return true;
    return bits[wb] & hi;
}

// ---------------------------------------------------------------------------
// Dark flags of one row: bit x of `bits` is set for every dark grid pixel
// x = 1 .. n-2, all other bits are 0. limit is 3 x threshold clamped to
// -1 .. 765 (-1: nothing is dark). Each path classifies the pixels it can in
// whole vectors and leaves the rest, from the returned column on, to the
// plain loop. A frame usually comes from memory, not the cache, so the vector
// paths also ask for the frame row `ahead` (null: none), block by block, to
// have it at hand when its turn comes.

// Asks for the frame bytes of the grid pixels x .. x+15 of the row ahead.
inline void fetchAhead(const uint8_t* ahead, int x, bool half)
{
    const uint8_t* p = ahead + (size_t)x * (half ? 8 : 4);
    __builtin_prefetch(p);
    if (half) __builtin_prefetch(p + 64);
}

inline void orBits(uint64_t* bits, int x, uint64_t dark)
{
    int shift = x & 63;
    bits[x >> 6] |= dark << shift;
    if (shift) bits[(x >> 6) + 1] |= dark >> (64 - shift);
}

void classifyTail(const uint8_t* row, int x, int end, int step, int32_t limit, uint64_t* bits)
{
    while (x < end) {
        const int w = x >> 6;
        const int stop = end < (w + 1) * 64 ? end : (w + 1) * 64;
        uint64_t word = 0;
        for (; x < stop; x++) {
            const uint8_t* p = row + (size_t)x * step;
            const uint32_t sum = (uint32_t)p[0] + p[1] + p[2];
            word |= (uint64_t)(sum <= (uint32_t)limit) << (x & 63);
        }
        bits[w] |= word;
    }
}

#ifdef QUORVIX_X86
// SSE2 is part of x86-64; the target attribute lets 32-bit builds carry it too.
__attribute__((target("sse2"))) int classifySse2(const uint8_t* row, int end, bool half,
                                                 int32_t limit, uint64_t* bits,
                                                 const uint8_t* ahead)
{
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
        __m128i sum = _mm_add_epi32(_mm_and_si128(v, low),
                                    _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(v, 8), low),
                                                  _mm_and_si128(_mm_srli_epi32(v, 16), low)));
        return (uint64_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(bound, sum)));
    };
    int x = 1;
    for (; x + 16 <= end; x += 16) {
        if (ahead) fetchAhead(ahead, x, half);
        uint64_t dark = dark4(x) | dark4(x + 4) << 4 | dark4(x + 8) << 8 | dark4(x + 12) << 12;
        orBits(bits, x, dark);
    }
    for (; x + 4 <= end; x += 4) {
        uint64_t dark = dark4(x);
        orBits(bits, x, dark);
    }
    return x;
}

// Dark lanes (all ones) of the eight grid pixels x .. x+7. One multiply-add
// pairs bytes 0+1 and 2 (byte 3 weighs 0), a second adds the pairs into one
// 32-bit sum per pixel.
__attribute__((target("avx2"))) inline __m256i darkAvx2(const uint8_t* row, int x, bool half,
                                                        __m256i bound)
{
    __m256i v;
    if (!half) {
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + (size_t)x * 4));
    } else {
        // Frame pixels 2x .. 2x+14, even ones: within each 128-bit lane the
        // shuffle gives a0 a2 b0 b2 | a4 a6 b4 b6; the permute restores order.
        __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(row + (size_t)x * 8));
        __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(row + (size_t)x * 8 + 32));
        __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        v = _mm256_permute4x64_epi64(_mm256_castps_si256(even), _MM_SHUFFLE(3, 1, 2, 0));
    }
    __m256i sum = _mm256_madd_epi16(_mm256_maddubs_epi16(v, _mm256_set1_epi32(0x00010101)),
                                    _mm256_set1_epi16(1));
    return _mm256_cmpgt_epi32(bound, sum);
}

// Dark flags of the 32 grid pixels x .. x+31.
__attribute__((target("avx2"))) inline uint64_t dark32Avx2(const uint8_t* row, int x, bool half,
                                                           __m256i bound)
{
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i ab =
        _mm256_packs_epi32(darkAvx2(row, x, half, bound), darkAvx2(row, x + 8, half, bound));
    __m256i cd =
        _mm256_packs_epi32(darkAvx2(row, x + 16, half, bound), darkAvx2(row, x + 24, half, bound));
    // Packing works within 128-bit lanes; the permute puts the pixels back in order.
    __m256i all = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd), order);
    return (uint32_t)_mm256_movemask_epi8(all);
}

__attribute__((target("avx2"))) int classifyAvx2(const uint8_t* row, int end, bool half,
                                                 int32_t limit, uint64_t* bits,
                                                 const uint8_t* ahead)
{
    const __m256i bound = _mm256_set1_epi32(limit + 1);
    // Whole words from column 0 (aligned reads, one store a word); column
    // 0 is background and is cleared after.
    int x = 0;
    for (; x + 64 <= end; x += 64) {
        if (ahead)
            for (int k = 0; k < 64; k += 16) fetchAhead(ahead, x + k, half);
        bits[x >> 6] = dark32Avx2(row, x, half, bound) | dark32Avx2(row, x + 32, half, bound) << 32;
    }
    bits[0] &= ~1ull;
    if (x == 0) x = 1;
    for (; x + 32 <= end; x += 32) orBits(bits, x, dark32Avx2(row, x, half, bound));
    for (; x + 8 <= end; x += 8) {
        __m256i lanes = darkAvx2(row, x, half, bound);
        uint64_t dark = (uint64_t)_mm256_movemask_ps(_mm256_castsi256_ps(lanes));
        orBits(bits, x, dark);
    }
    return x;
}
#endif

void classifyRow(const uint8_t* row, int n, bool half, int32_t limit, uint64_t* bits,
                 const uint8_t* ahead)
{
    memset(bits, 0, sizeof(uint64_t) * (size_t)((n + 63) / 64));
    if (limit < 0) return;
    const int end = n - 1;
    int x = 1;
#ifdef QUORVIX_X86
    const int path = arPathGet();
    if (path == AR_PATH_AVX2)
        x = classifyAvx2(row, end, half, limit, bits, ahead);
    else if (path == AR_PATH_SSE2)
        x = classifySse2(row, end, half, limit, bits, ahead);
#endif
    classifyTail(row, x, end, half ? 8 : 4, limit, bits);
}

// Label copies and fills of a few pixels, 16 bytes at a time instead of a
// library call or a loop with a tail. A write may run past its end into
// pixels that the scan writes later in the same row; the scan clears what a
// run leaves behind it, and the images carry kSpanSlack bytes for the last
// row. In a row narrower than 16 bytes the block read from the row above
// reaches into the block written, so each block goes through a register.
template <typename T>
inline void copySpan(T* dst, const T* src, int a, int b)
{
    constexpr int step = 16 / sizeof(T);
    int i = a;
    do {
        unsigned char block[16];
        memcpy(block, src + i, 16);
        memcpy(dst + i, block, 16);
        i += step;
    } while (i <= b);
}

template <typename T>
inline void fillSpan(T* dst, int a, int b, T value)
{
    constexpr int step = 16 / sizeof(T);
    T block[step];
    for (int k = 0; k < step; k++) block[k] = value;
    int i = a;
    do {
        memcpy(dst + i, block, 16);
        i += step;
    } while (i <= b);
}

template <typename T>
inline void clearAfter(T* row, int x)
{
    static const T zeros[16 / sizeof(T)] = {};
    memcpy(row + x, zeros, 16);
}

// ---------------------------------------------------------------------------
// The raster pass over labels of type T. Its parts are always inlined, so
// that the pass built for the bit instructions below carries them too.
#define QUORVIX_INLINE inline __attribute__((always_inline))

// The mask row of grid row y: 255 in blue, green and red where dark.
QUORVIX_INLINE void writeMaskRow(uint8_t* mask, int y, int n, const uint64_t* bits)
{
    uint8_t* mrow = mask + (size_t)y * n * 4;
    for (int x = 1; x < n - 1; x++) {
        uint8_t v = (bits[x >> 6] >> (x & 63)) & 1 ? 255 : 0;
        mrow[x * 4] = v;
        mrow[x * 4 + 1] = v;
        mrow[x * 4 + 2] = v;
    }
}

// The provisional labels made so far in a pass. Past maxLabels a new label
// fails, unless the tables may still grow, up to growTo labels.
struct LabelMaker {
    LabelSet& set;
    int n, m;
    int32_t maxLabels, growTo;
    int32_t created;
    int32_t* eq;                // set.equivalence, again after the tables grow
    arLabelRegionStats* stats;  // set.stats, likewise

    // A new label with empty statistics, or 0 when there is no room for one.
    QUORVIX_INLINE int32_t open()
    {
        if (created >= maxLabels) {
            if (maxLabels >= growTo) return 0;
            int32_t grown = set.capacity > growTo / 2 ? growTo + 1 : set.capacity * 2;
            growTables(set, grown);
            eq = set.equivalence;
            stats = set.stats;
            maxLabels = set.capacity - 1;
        }
        const int32_t label = ++created;
        eq[label - 1] = label;
        stats[label - 1] = {0, 0, 0, n, 0, m, 0};
        return label;
    }
};

// The pixels x .. x1 of a run below a row that is dark somewhere above it,
// stretch by stretch of the row above; label is the run's label so far (0
// when x is the first pixel and lies under a dark one). Past the first
// pixel the west neighbour is the last label, and a dark upper left
// neighbour carries that same label, so a pixel with nothing dark above
// takes the last label, joined with the upper right one when that is dark.
// Returns the run's last label.
template <typename T>
QUORVIX_INLINE int32_t labelUnderRow(int32_t* eq, T* cur, const T* prev, const uint64_t* prevBits,
                                     int words, int x, int x1, int32_t label)
{
    while (x <= x1) {
        if (prev[x] > 0) {
            // Under a dark stretch every pixel takes the label above.
            int e = nextClear(prevBits, x);
            if (e > x1 + 1) e = x1 + 1;
            copySpan(cur, prev, x, e - 1);
            label = prev[e - 1];
            x = e;
            continue;
        }
        int d = nextSet(prevBits, x, words);
        if (d < 0 || d > x1 + 1) {
            fillSpan(cur, x, x1, (T)label);
            break;
        }
        if (d - 2 >= x) fillSpan(cur, x, d - 2, (T)label);
        label = mergeLabels(eq, prev[d], label);
        cur[d - 1] = (T)label;
        x = d;
    }
    return label;
}

// Labels the run x0 .. x1 of the current row; returns the label its
// statistics go to, or 0 when a new label finds no room.
template <typename T>
QUORVIX_INLINE int32_t labelRun(LabelMaker& labels, T* cur, const T* prev, const uint64_t* prevBits,
                                int words, int x0, int x1)
{
    if (!anySet(prevBits, x0 - 1, x1 + 1)) {
        // Nothing above: the first pixel opens a label, the rest follow it.
        const int32_t label = labels.open();
        if (label != 0) fillSpan(cur, x0, x1, (T)label);
        return label;
    }
    if (prev[x0] != 0) return labelUnderRow(labels.eq, cur, prev, prevBits, words, x0, x1, 0);
    // The first pixel has nothing dark to its west.
    int32_t label;
    const int32_t right = prev[x0 + 1], left = prev[x0 - 1];
    if (right > 0 && left > 0) {
        label = mergeLabels(labels.eq, right, left);
    } else if (right > 0) {
        label = right;
    } else if (left > 0) {
        label = left;
    } else {
        label = labels.open();
        if (label == 0) return 0;
    }
    cur[x0] = (T)label;
    return labelUnderRow(labels.eq, cur, prev, prevBits, words, x0 + 1, x1, label);
}

// Runs of dark pixels of grid row y from left to right. A run is one region,
// so its statistics may go to any of its labels: they go to its last one.
// False when a new label finds no room.
template <typename T>
QUORVIX_INLINE bool labelRow(LabelMaker& labels, T* cur, const T* prev, const uint64_t* bits,
                             const uint64_t* prevBits, int words, int y)
{
    for (int x0 = nextSet(bits, 1, words); x0 >= 0;) {
        const int x1 = nextClear(bits, x0) - 1;
        const int32_t label = labelRun(labels, cur, prev, prevBits, words, x0, x1);
        if (label == 0) return false;
        clearAfter(cur, x1 + 1);
        addRun(labels.stats[label - 1], x0, x1, y);
        x0 = nextSet(bits, x1 + 2, words);
    }
    return true;
}

// Returns false when a new label would pass `maxLabels`, with *created the
// labels made so far. A positive `growTo` lets the tables grow instead, up
// to that many labels.
template <typename T>
QUORVIX_INLINE bool scanRowsBody(LabelSet& set, T* image, const uint8_t* frame, int n, int m,
                                 bool half, int32_t limit, uint8_t* mask, int32_t maxLabels,
                                 int32_t growTo, int32_t* createdOut)
{
    if (m > 0) {
        memset(image, 0, sizeof(T) * (size_t)n);
        memset(image + (size_t)(m - 1) * n, 0, sizeof(T) * (size_t)n);
    }
    const size_t frameRow = (size_t)arFrameWidth * 4;
    const int words = (n + 63) / 64;
    uint64_t* bits = set.bits;
    uint64_t* prevBits = set.bits + (n / 64 + 2);
    memset(prevBits, 0, sizeof(uint64_t) * (size_t)(words + 1));
    LabelMaker labels = {set, n, m, maxLabels, growTo, 0, set.equivalence, set.stats};

    for (int y = 1; n >= 3 && y < m - 1; y++) {
        const uint8_t* src = frame + (size_t)(half ? 2 * y : y) * frameRow;
        T* cur = image + (size_t)y * n;
        memset(cur, 0, sizeof(T) * (size_t)n);
        // Two grid rows ahead, so that the row has arrived when its turn comes.
        const uint8_t* ahead = y + 2 < m - 1 ? src + (size_t)(half ? 4 : 2) * frameRow : nullptr;
        classifyRow(src, n, half, limit, bits, ahead);
        if (mask) writeMaskRow(mask, y, n, bits);
        if (!labelRow(labels, cur, cur - n, bits, prevBits, words, y)) {
            *createdOut = labels.created;
            return false;
        }
        uint64_t* swap = bits;
        bits = prevBits;
        prevBits = swap;
    }
    *createdOut = labels.created;
    return true;
}

#ifdef QUORVIX_X86
// The same pass built with the bit instructions that processors with AVX2
// have (variable shifts without a count register, trailing-zero counts),
// which finding runs uses most.
template <typename T>
__attribute__((target("avx2,bmi,bmi2"))) bool scanRowsBmi(LabelSet& set, T* image,
                                                          const uint8_t* frame, int n, int m,
                                                          bool half, int32_t limit, uint8_t* mask,
                                                          int32_t maxLabels, int32_t growTo,
                                                          int32_t* createdOut)
{
    return scanRowsBody(set, image, frame, n, m, half, limit, mask, maxLabels, growTo, createdOut);
}
#endif

template <typename T>
bool scanRows(LabelSet& set, T* image, const uint8_t* frame, int n, int m, bool half, int32_t limit,
              uint8_t* mask, int32_t maxLabels, int32_t growTo, int32_t* createdOut)
{
#ifdef QUORVIX_X86
    // Checked, not assumed: a processor may offer AVX2 without them.
    static const bool bitInstructions = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    }();
    if (arPathGet() == AR_PATH_AVX2 && bitInstructions)
        return scanRowsBmi(set, image, frame, n, m, half, limit, mask, maxLabels, growTo,
                           createdOut);
#endif
    return scanRowsBody(set, image, frame, n, m, half, limit, mask, maxLabels, growTo, createdOut);
}

// Final labels and region tables from the provisional ones, in one pass.
void resolve(LabelSet& set, int32_t created, int n, int m)
{
    // Final labels in raster order of each class's first (smallest) label.
    // Parents are smaller than their children, so they are already final,
    // and a region's entry is started by its first label before any other
    // adds to it, in the same order as label by label.
    int32_t* eq = set.equivalence;
    int32_t count = 0;
    const int32_t noArea = 0;
    const double noSums[2] = {0.0, 0.0};
    const arLabelBox noBox = {n, 0, m, 0};
    for (int32_t k = 1; k <= created; k++) {
        // Selects, not branches: roots and the rest alternate unpredictably.
        // A root starts from empty sums, chosen by address so that nothing is
        // read from an entry not yet written.
        const int32_t parent = eq[k - 1];
        const bool root = parent == k;
        count += root;
        const int32_t i = (root ? count : eq[parent - 1]) - 1;
        eq[k - 1] = i + 1;
        const arLabelRegionStats& s = set.stats[k - 1];
        const int32_t area = *(root ? &noArea : &set.areas[i]);
        const double* sums = root ? noSums : &set.centres[2 * i];
        const double sumX = sums[0], sumY = sums[1];
        arLabelBox b = *(root ? &noBox : &set.boxes[i]);
        set.areas[i] = area + s.pixelCount;
        set.centres[2 * i] = sumX + (double)s.sumX;
        set.centres[2 * i + 1] = sumY + (double)s.sumY;
        b.minX = s.minX < b.minX ? s.minX : b.minX;
        b.maxX = s.maxX > b.maxX ? s.maxX : b.maxX;
        b.minY = s.minY < b.minY ? s.minY : b.minY;
        b.maxY = s.maxY > b.maxY ? s.maxY : b.maxY;
        set.boxes[i] = b;
    }
    set.labelCount = count;
    for (int32_t i = 0; i < count; i++) {
        set.centres[2 * i] /= set.areas[i];
        set.centres[2 * i + 1] /= set.areas[i];
    }
}

// A wide scan: 32-bit labels, tables grown as the labels need. A new label
// needs a dark pixel whose left and upper neighbours are background, and no
// two new labels share such a neighbour in the same role, so there are at
// most n x m / 3 of them.
bool scanWide(LabelSet& set, const uint8_t* frame, int n, int m, bool half, int32_t limit,
              uint8_t* mask)
{
    size_t entries = (size_t)n * (size_t)m;
    if (set.wideEntries != entries) {
        free(set.wide);
        set.wide = static_cast<int32_t*>(malloc(entries * sizeof(int32_t) + kSpanSlack));
        if (!set.wide) outOfMemory();
        set.wideEntries = entries;
    }
    const int32_t bound = (int32_t)(entries / 3 + 1);
    int32_t created = 0;
    if (!scanRows(set, set.wide, frame, n, m, half, limit, mask, set.capacity - 1, bound,
                  &created)) {
        // Cannot happen by the bound above; refuse rather than read past the tables.
        return false;
    }
    resolve(set, created, n, m);
    // The 16-bit image can only say which pixels are dark.
    for (size_t i = 0; i < entries; i++) set.image[i] = set.wide[i] ? -1 : 0;
    set.wideScan = true;
    return true;
}

}  // namespace

int32_t* arLabelWideImage(int setIndex)
{
    if (setIndex < 0 || setIndex > 1) return nullptr;
    LabelSet& set = labelSets[setIndex];
    return set.wideScan ? set.wide : nullptr;
}

void arLabelGridSize(int* n, int* m)
{
    if (arSettingsInForce().labelHalfMode == 1) {
        *n = arFrameWidth / 2;
        *m = arFrameHeight / 2;
    } else {
        *n = arFrameWidth;
        *m = arFrameHeight;
    }
}

int16_t* arLabelScan(const uint8_t* frame, int threshold, int setIndex)
{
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
    if (arSettingsInForce().labelMaskMode) {
        prepareMask(setIndex, n, m);
        mask = set.mask;
    }

    const bool half = arSettingsInForce().labelHalfMode == 1;
    long wide = 3L * threshold;
    const int32_t limit = wide < 0 ? -1 : wide > 765 ? 765 : (int32_t)wide;
    set.wideScan = false;
    int32_t created = 0;
    if (!scanRows(set, set.image, frame, n, m, half, limit, mask, AR_LABEL_MAX, 0, &created)) {
        if ((long)arFrameWidth * arFrameHeight <= AR_LABEL_BASE_PIXELS) {
            arErrorSet("too many regions: over 32767 provisional labels");
            return nullptr;
        }
        if (scanWide(set, frame, n, m, half, limit, mask)) return set.image;
        arErrorSet("too many regions for the wide label tables");
        return nullptr;
    }
    resolve(set, created, n, m);
    return set.image;
}

static int16_t* labelInto(int setIndex, const uint8_t* frame, int threshold, int* labelCount,
                          int32_t** areas, double** centres, arLabelBox** boxes,
                          int32_t** equivalence)
{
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
                      double** centres, arLabelBox** boxes, int32_t** equivalence)
{
    return labelInto(0, frame, threshold, labelCount, areas, centres, boxes, equivalence);
}

int16_t* arLabelPairFrame(const uint8_t* frame, int threshold, int* labelCount, int32_t** areas,
                          double** centres, arLabelBox** boxes, int32_t** equivalence, int camera)
{
    return labelInto(camera ? 0 : 1, frame, threshold, labelCount, areas, centres, boxes,
                     equivalence);
}

int arLabelGetTables(int* labelCount, int32_t** areas, arLabelBox** boxes, double** centres)
{
    return arLabelPairGetTables(labelCount, areas, boxes, centres, 1);
}

int arLabelPairGetTables(int* labelCount, int32_t** areas, arLabelBox** boxes, double** centres,
                         int camera)
{
    LabelSet& set = labelSets[camera ? 0 : 1];
    *labelCount = set.labelCount;
    *areas = set.areas;
    *boxes = set.boxes;
    *centres = set.centres;
    return 0;
}

void arLabelFreeImages()
{
    for (LabelSet& set : labelSets) {
        free(set.mask);
        set.mask = nullptr;
    }
    arLabelMaskImage = nullptr;
}
