#include "detect/label.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/camera_param.h"

int arLabelHalfMode = 0;
int arLabelMaskMode = 0;
uint8_t* arLabelMaskImage = nullptr;

namespace {

constexpr int kTableSize = AR_LABEL_MAX + 1;

struct LabelSet {
    int16_t* image;
    uint8_t* flags;  // one row of dark/bright flags, n + 8 bytes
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
    printf("malloc error!!\n");
    fflush(stdout);
    exit(1);
}

// Sizes the set's label image for the current grid; only a change of frame
// size or half mode reallocates.
bool reserveImage(LabelSet& set, int n, int m) {
    int half = arLabelHalfMode == 1 ? 1 : 0;
    if (set.image && set.imageWidth == arFrameWidth && set.imageHeight == arFrameHeight &&
        set.imageHalf == half)
        return true;
    free(set.image);
    free(set.flags);
    set.image = nullptr;
    set.flags = nullptr;
    set.imageWidth = set.imageHeight = set.imageHalf = -1;
    size_t entries = (size_t)n * (size_t)m;
    if (entries == 0) entries = 1;
    set.image = static_cast<int16_t*>(malloc(entries * sizeof(int16_t)));
    set.flags = static_cast<uint8_t*>(malloc((size_t)n + 8));
    if (!set.image || !set.flags) outOfMemory();
    memset(set.image, 0, entries * sizeof(int16_t));
    memset(set.flags, 0, (size_t)n + 8);
    set.imageWidth = arFrameWidth;
    set.imageHeight = arFrameHeight;
    set.imageHalf = half;
    return true;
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

inline void addPixel(arLabelRegionStats& s, int x, int y) {
    s.pixelCount++;
    s.sumX += x;
    s.sumY += y;
    if (x < s.minX) s.minX = x;
    if (x > s.maxX) s.maxX = x;
    if (y < s.minY) s.minY = y;
    if (y > s.maxY) s.maxY = y;
}

// Flags grid columns 1 .. n-2 of one row as dark (1) or bright (0).
void classifyRow(const uint8_t* row, int n, int step, long limit, uint8_t* flags) {
    if (step == 4) {
        for (int x = 1; x < n - 1; x++) {
            uint32_t p;
            memcpy(&p, row + (size_t)x * 4, 4);
            uint32_t s = (p & 255u) + ((p >> 8) & 255u) + ((p >> 16) & 255u);
            flags[x] = (long)s <= limit;
        }
    } else {
        for (int x = 1; x < n - 1; x++) {
            uint32_t p;
            memcpy(&p, row + (size_t)x * 8, 4);
            uint32_t s = (p & 255u) + ((p >> 8) & 255u) + ((p >> 16) & 255u);
            flags[x] = (long)s <= limit;
        }
    }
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
    if (!frame || setIndex < 0 || setIndex > 1) return nullptr;
    if (arFrameWidth <= 0 || arFrameHeight <= 0) return nullptr;
    int n, m;
    arLabelGridSize(&n, &m);
    if ((long)n * (long)m > AR_LABEL_IMAGE_LIMIT) return nullptr;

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
    const int step = half ? 8 : 4;
    const long limit = 3L * threshold;
    const size_t frameRow = (size_t)arFrameWidth * 4;
    uint8_t* flags = set.flags;
    int32_t created = 0;

    for (int y = 1; n >= 3 && y < m - 1; y++) {
        const uint8_t* src = frame + (size_t)(half ? 2 * y : y) * frameRow;
        int16_t* cur = image + (size_t)y * n;
        const int16_t* prev = cur - n;
        memset(cur, 0, sizeof(int16_t) * (size_t)n);
        classifyRow(src, n, step, limit, flags);
        flags[n - 1] = 0;  // stops the word-wise skip at the row end

        if (mask) {
            uint8_t* mrow = mask + (size_t)y * n * 4;
            for (int x = 1; x < n - 1; x++) {
                uint8_t v = flags[x] ? 255 : 0;
                mrow[x * 4] = v;
                mrow[x * 4 + 1] = v;
                mrow[x * 4 + 2] = v;
            }
        }

        int x = 1;
        while (x < n - 1) {
            if (x + 8 <= n - 1) {
                uint64_t word;
                memcpy(&word, flags + x, 8);
                if (word == 0) {
                    x += 8;
                    continue;
                }
            }
            if (!flags[x]) {
                x++;
                continue;
            }
            int32_t label;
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
                    if (created >= AR_LABEL_MAX) return nullptr;
                    label = ++created;
                    eq[label - 1] = label;
                    stats[label - 1] = {1, x, y, x, x, y, y};
                    cur[x] = (int16_t)label;
                    x++;
                    continue;
                }
            }
            cur[x] = (int16_t)label;
            addPixel(stats[label - 1], x, y);
            x++;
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
