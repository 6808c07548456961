/*
 * Checks the labeling of dark regions in a frame: the threshold, connectivity, region tables, mask
 * image, size limits and agreement between vector paths. A typical test installs a frame size,
 * paints a frame, scans it through label() and compares the image and tables with hand-worked
 * values or with referenceLabel(), a slow and simple version of the same rule. Frame size, half
 * mode, mask mode and vector path are global, so the order of setting them matters and tests put
 * back what they change. Pixels first get provisional labels, which the equivalence table then
 * maps to final region numbers.
 */
#include "detect/label.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frames.h"
#include "label_paths.h"

using namespace detect_test;

namespace {

// Collects the outputs of one scan. The pointers refer to tables held by the module, so nothing
// here frees them and a later scan may change what they show. The starting values, -1 and null,
// reveal outputs a scan did not write.
struct Labels {
    int16_t* image = nullptr;
    int count = -1;
    int32_t* areas = nullptr;
    double* centres = nullptr;
    arLabelBox* boxes = nullptr;
    int32_t* equivalence = nullptr;
};

Labels label(const std::vector<uint8_t>& frame, int threshold = 100)
{
    Labels l;
    l.image = arLabelFrame(frame.data(), threshold, &l.count, &l.areas, &l.centres, &l.boxes,
                           &l.equivalence);
    return l;
}

// The image holds provisional labels starting at 1, so label p is looked up at index p - 1. This
// works for 16-bit scans alone: after a wide scan dark pixels hold -1 and would come back as
// background.
int finalLabel(const Labels& l, int x, int y)
{
    int p = l.image[y * arFrameWidth + x];
    return p > 0 ? l.equivalence[p - 1] : 0;
}

}  // namespace

TEST(Label, ThresholdIsInclusiveOnTheSumOfThreeBytes)
{
    // A pixel is dark when b + g + r <= 3 * threshold. At threshold 100 the limit is 300, so (255,
    // 45, 0) is dark and (255, 46, 0), with 301, is not.
    struct Case {
        uint8_t b, g, r;
        int threshold;
        bool dark;
    } cases[] = {
        {100, 100, 100, 100, true}, {100, 100, 101, 100, false}, {0, 0, 255, 100, true},
        {255, 45, 0, 100, true},    {255, 46, 0, 100, false},    {0, 0, 0, 0, true},
        {1, 0, 0, 0, false},        {255, 255, 255, 255, true},
    };
    for (const Case& c : cases) {
        installFrame(5, 5);
        std::vector<uint8_t> frame = plainFrame(5, 5, 255);
        setPixel(frame, 5, 2, 2, c.b, c.g, c.r);
        frame[(2 * 5 + 2) * 4 + 3] = 0;  // the fourth byte is never read
        // At threshold 255 the limit is 765, which even white reaches. The whole interior then
        // forms one region, so the expected count is still 1.
        if (c.threshold == 255) frame = plainFrame(5, 5, 255);
        Labels l = label(frame, c.threshold);
        ASSERT_NE(l.image, nullptr);
        EXPECT_EQ(l.count, c.dark ? 1 : 0) << int(c.b) << "," << int(c.g) << "," << int(c.r);
    }
}

TEST(Label, BrightFrameLeavesOutputsUntouched)
{
    installFrame(8, 6);
    std::vector<uint8_t> frame = plainFrame(8, 6, 200);
    // Only the addresses of these arrays are compared, so their contents need no initial values.
    int32_t sentinelArea[1];
    double sentinelCentre[2];
    arLabelBox sentinelBox[1];
    int32_t sentinelEq[1];
    Labels l;
    l.areas = sentinelArea;
    l.centres = sentinelCentre;
    l.boxes = sentinelBox;
    l.equivalence = sentinelEq;
    l.image =
        arLabelFrame(frame.data(), 100, &l.count, &l.areas, &l.centres, &l.boxes, &l.equivalence);
    ASSERT_NE(l.image, nullptr);
    // With no region found, the count and the image are written but the four table pointers keep
    // the caller's values. Callers must look at the count before using the tables.
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.areas, sentinelArea);
    EXPECT_EQ(l.centres, sentinelCentre);
    EXPECT_EQ(l.boxes, sentinelBox);
    EXPECT_EQ(l.equivalence, sentinelEq);
    for (int i = 0; i < 8 * 6; i++) EXPECT_EQ(l.image[i], 0);
}

TEST(Label, RegionsConnectDiagonallyAndNumberInRasterOrder)
{
    // 1: a diagonal chain touching only at corners (first pixel x 2, row 1).
    // 2: a U whose arms meet only at the bottom (first pixel x 6, row 1).
    // 3: a staircase falling to the left (first pixel x 12, row 2).
    // 4: a pair of pixels in the last classified row.
    std::vector<uint8_t> frame = artFrame({
        "................",
        "..#...#.#.......",
        "...#..#.#...#...",
        "....#.#.#..#....",
        "......###.#.....",
        "..........#.....",
        "..##............",
        "................",
    });
    // The scan hands out five provisional labels. The arms of the U start as 2 and 3 and merge at
    // (7, 4), whose upper neighbours belong to different arms. The equivalences end as 1, 2, 2, 3,
    // 4, so the staircase, provisionally 4, becomes region 3.
    Labels l = label(frame);
    ASSERT_NE(l.image, nullptr);
    ASSERT_EQ(l.count, 4);
    EXPECT_EQ(finalLabel(l, 2, 1), 1);
    EXPECT_EQ(finalLabel(l, 4, 3), 1);
    EXPECT_EQ(finalLabel(l, 6, 1), 2);
    EXPECT_EQ(finalLabel(l, 8, 1), 2);
    EXPECT_EQ(finalLabel(l, 12, 2), 3);
    EXPECT_EQ(finalLabel(l, 10, 5), 3);
    EXPECT_EQ(finalLabel(l, 2, 6), 4);

    const int32_t areas[] = {3, 9, 4, 2};
    const arLabelBox boxes[] = {{2, 4, 1, 3}, {6, 8, 1, 4}, {10, 12, 2, 5}, {2, 3, 6, 6}};
    // Centres are means of pixel coordinates. The staircase has x values 12, 11, 10 and 10, so 43
    // / 4 = 10.75, and y values 2, 3, 4 and 5, so 14 / 4 = 3.5.
    const double centres[][2] = {{3.0, 2.0}, {7.0, 24.0 / 9.0}, {10.75, 3.5}, {2.5, 6.0}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(l.areas[i], areas[i]) << i;
        EXPECT_EQ(l.boxes[i].minX, boxes[i].minX) << i;
        EXPECT_EQ(l.boxes[i].maxX, boxes[i].maxX) << i;
        EXPECT_EQ(l.boxes[i].minY, boxes[i].minY) << i;
        EXPECT_EQ(l.boxes[i].maxY, boxes[i].maxY) << i;
        EXPECT_DOUBLE_EQ(l.centres[2 * i], centres[i][0]) << i;
        EXPECT_DOUBLE_EQ(l.centres[2 * i + 1], centres[i][1]) << i;
    }
}

TEST(Label, OutermostGridRowsAndColumnsStayBackground)
{
    installFrame(10, 7);
    std::vector<uint8_t> frame = plainFrame(10, 7, 0);
    Labels l = label(frame);
    ASSERT_NE(l.image, nullptr);
    ASSERT_EQ(l.count, 1);
    // Every pixel is dark, but the border is not classified, which leaves columns 1 to 8 and rows
    // 1 to 5.
    EXPECT_EQ(l.areas[0], 8 * 5);
    EXPECT_EQ(l.boxes[0].minX, 1);
    EXPECT_EQ(l.boxes[0].maxX, 8);
    EXPECT_EQ(l.boxes[0].minY, 1);
    EXPECT_EQ(l.boxes[0].maxY, 5);
    for (int x = 0; x < 10; x++) EXPECT_EQ(l.image[x], 0);
    for (int y = 0; y < 7; y++) EXPECT_EQ(l.image[y * 10 + 9], 0);
}

TEST(Label, HalfModeLabelsEveryOtherPixelInGridUnits)
{
    installFrame(640, 480);
    arLabelHalfMode = 1;
    std::vector<uint8_t> frame = plainFrame(640, 480, 255);
    // Grid position (x, y) reads frame pixel (2x, 2y). Columns 100 to 139 therefore give grid
    // columns 50 to 69, and rows 60 to 99 give grid rows 30 to 49.
    fillRect(frame, 640, 100, 60, 139, 99, 0);  // 40 x 40 frame pixels
    // Odd frame rows and columns are never read: darkening them changes nothing.
    for (int x = 1; x < 640; x += 2) setPixel(frame, 640, x, 301, 0, 0, 0);
    for (int y = 301; y < 480; y += 2) fillRect(frame, 640, 0, y, 639, y, 0);
    Labels l = label(frame);
    // Reset before the fatal assertions, which would otherwise leave the test with half mode still
    // on.
    arLabelHalfMode = 0;
    ASSERT_NE(l.image, nullptr);
    ASSERT_EQ(l.count, 1);
    EXPECT_EQ(l.areas[0], 20 * 20);
    EXPECT_EQ(l.boxes[0].minX, 50);
    EXPECT_EQ(l.boxes[0].maxX, 69);
    EXPECT_EQ(l.boxes[0].minY, 30);
    EXPECT_EQ(l.boxes[0].maxY, 49);
    // The centre stays in grid units: (50 + 69) / 2 = 59.5.
    EXPECT_DOUBLE_EQ(l.centres[0], 59.5);
    EXPECT_DOUBLE_EQ(l.centres[1], 39.5);
}

TEST(Label, TooManyProvisionalLabelsFailTheScan)
{
    // Isolated dark pixels on even columns of even rows: one label each.
    for (int side : {362, 366}) {
        installFrame(side, side);
        std::vector<uint8_t> frame = plainFrame(side, side, 255);
        for (int y = 2; y < side - 1; y += 2)
            for (int x = 2; x < side - 1; x += 2) setPixel(frame, side, x, y, 0, 0, 0);
        // Side 362 gives 180 * 180 = 32400 dots and side 366 gives 182 * 182 = 33124. A bright
        // pixel separates neighbouring dots in every direction, so no label is ever shared.
        int isolated = ((side - 2) / 2) * ((side - 2) / 2);
        Labels l = label(frame);
        if (isolated <= AR_LABEL_MAX) {
            ASSERT_NE(l.image, nullptr) << side;
            EXPECT_EQ(l.count, isolated);
        } else {
            EXPECT_EQ(l.image, nullptr) << side;
        }
    }
}

TEST(Label, TablesFollowTheInstalledFrameSize)
{
    // Larger than the fixed design size of 1,048,576 entries.
    installFrame(1920, 1080);
    // 1920 x 1080 needs 2,073,600 entries, about twice the design size.
    std::vector<uint8_t> frame = plainFrame(1920, 1080, 255);
    fillRect(frame, 1920, 1800, 1000, 1849, 1049, 0);
    Labels l = label(frame);
    ASSERT_NE(l.image, nullptr);
    ASSERT_EQ(l.count, 1);
    EXPECT_EQ(l.areas[0], 2500);
    EXPECT_EQ(l.boxes[0].maxY, 1049);
    // This is the bottom right pixel of the square, far beyond the first 1,048,576 entries.
    EXPECT_GT(l.image[1049 * 1920 + 1849], 0);

    // Both sets work independently at the new size.
    Labels second;
    std::vector<uint8_t> bright = plainFrame(1920, 1080, 255);
    second.image = arLabelPairFrame(bright.data(), 100, &second.count, &second.areas,
                                    &second.centres, &second.boxes, &second.equivalence, 0);
    ASSERT_NE(second.image, nullptr);
    EXPECT_EQ(second.count, 0);
    int count;
    int32_t* areas;
    arLabelBox* boxes;
    double* centres;
    // Asks for the tables again after the pair scan. The count of 1 belongs to the first scan, so
    // the bright pair frame has not overwritten that result.
    arLabelGetTables(&count, &areas, &boxes, &centres);
    EXPECT_EQ(count, 1);

    // Back to a small frame: the smaller grid is used.
    installFrame(20, 10);
    frame = plainFrame(20, 10, 0);
    l = label(frame);
    ASSERT_NE(l.image, nullptr);
    // Tables sized for the large frame must not affect the row stride or the border: the interior
    // is 18 x 8.
    EXPECT_EQ(l.areas[0], 18 * 8);
}

TEST(Label, ImpossibleFrameSizesAreRefused)
{
    // The buffer holds a single pixel, so a size must be refused before any pixel is read.
    uint8_t pixel[4] = {0, 0, 0, 0};
    // 100000 x 100000 does not fit a 32-bit product. 8193 x 8192 does fit and is still refused, so
    // guarding against overflow alone is not enough.
    const int sizes[][2] = {{0, 480}, {640, 0}, {-4, 4}, {100000, 100000}, {8193, 8192}};
    int count = -1;
    int32_t* areas = nullptr;
    double* centres = nullptr;
    arLabelBox* boxes = nullptr;
    int32_t* eq = nullptr;
    for (const auto& s : sizes) {
        installFrame(s[0], s[1]);
        EXPECT_EQ(arLabelFrame(pixel, 100, &count, &areas, &centres, &boxes, &eq), nullptr)
            << s[0] << "x" << s[1];
    }
    installFrame(4, 4);
    EXPECT_EQ(arLabelFrame(nullptr, 100, &count, &areas, &centres, &boxes, &eq), nullptr);
    // Grids too small to hold an interior pixel label nothing.
    for (int w : {1, 2, 3}) {
        installFrame(w, 2);
        std::vector<uint8_t> dark = plainFrame(w, 2, 0);
        EXPECT_NE(arLabelFrame(dark.data(), 100, &count, &areas, &centres, &boxes, &eq), nullptr);
        EXPECT_EQ(count, 0);
    }
}

TEST(Label, MaskImageFollowsFrameSizeAndMode)
{
    installFrame(6, 5);
    arLabelMaskMode = 1;
    std::vector<uint8_t> frame = artFrame({"######", "#.#..#", "######", "######", "######"});
    // artFrame() goes through installFrame(), which clears the mask mode, so it has to be set
    // after the frame is drawn.
    arLabelMaskMode = 1;
    Labels l = label(frame);
    ASSERT_NE(l.image, nullptr);
    ASSERT_NE(arLabelMaskImage, nullptr);
    // This pointer and the fixed row width of 6 hold for this scan only, as the larger frame below
    // gets a new mask image.
    const uint8_t* mask = arLabelMaskImage;
    auto at = [&](int x, int y, int b) { return mask[(y * 6 + x) * 4 + b]; };
    EXPECT_EQ(at(0, 0, 0), 0);    // border stays 0
    EXPECT_EQ(at(1, 1, 0), 0);    // bright
    EXPECT_EQ(at(2, 1, 1), 255);  // dark
    EXPECT_EQ(at(2, 1, 3), 0);
    EXPECT_EQ(at(4, 3, 2), 255);
    EXPECT_EQ(at(5, 3, 0), 0);

    // A larger frame reallocates at the new size; the whole new grid is written.
    frame = plainFrame(64, 48, 0);
    installFrame(64, 48);
    arLabelMaskMode = 1;
    l = label(frame);
    ASSERT_NE(arLabelMaskImage, nullptr);
    // Row 47 is the bottom border and row 46 the last classified one, so these two entries pin
    // down the edge of the new grid.
    EXPECT_EQ(arLabelMaskImage[(47 * 64 + 62) * 4], 0);
    EXPECT_EQ(arLabelMaskImage[(46 * 64 + 62) * 4], 255);

    // Half mode allocates again, on a 32 x 24 grid.
    arLabelHalfMode = 1;
    l = label(frame);
    ASSERT_NE(arLabelMaskImage, nullptr);
    // The 32 x 24 grid has its last classified pixel at (30, 22). Row 23 is border again.
    EXPECT_EQ(arLabelMaskImage[(22 * 32 + 30) * 4], 255);
    EXPECT_EQ(arLabelMaskImage[(23 * 32 + 30) * 4], 0);
    arLabelHalfMode = 0;

    // Freeing must also clear the global pointer, so that nobody reads the old mask through it.
    arLabelFreeImages();
    EXPECT_EQ(arLabelMaskImage, nullptr);
    arLabelMaskMode = 0;
}

// ---------------------------------------------------------------------------
// The merge rule as first written: every equivalence entry equal to the larger
// representative is set to the smaller one, a full pass per merge. The module
// must give exactly the same label image, equivalences and region tables.

namespace {

// Result of the plain rule. While scanning, eq maps a provisional label to its smallest equivalent
// label; at the end it maps to the final region number. When failed is set, the scan stopped part
// way and the other members are incomplete.
struct Reference {
    std::vector<int16_t> image;  // 16-bit labels, when they fit
    std::vector<int32_t> labels;
    std::vector<int32_t> eq;
    int count = 0;
    std::vector<int32_t> areas;
    std::vector<double> centres;
    std::vector<arLabelBox> boxes;
    bool failed = false;
};

// Labels the frame in one raster pass, renumbers the equivalences, then adds up the statistics of
// each final region. maxLabels can be raised above the 16-bit limit for comparison with wide
// scans.
Reference referenceLabel(const std::vector<uint8_t>& frame, int w, int h, int threshold, bool half,
                         int maxLabels = AR_LABEL_MAX)
{
    Reference r;
    int n = half ? w / 2 : w, m = half ? h / 2 : h;
    int step = half ? 2 : 1;
    // Zero means background. The border keeps it, which is why the neighbour reads at x - 1, x + 1
    // and y - 1 need no range checks.
    r.labels.assign((size_t)n * m, 0);
    struct Stat {
        int count;
        long sx, sy;
        int x0, x1, y0, y1;
    };
    std::vector<Stat> stats;
    // Each entry points straight at its representative, so one lookup finds it. Merging labels 3
    // and 4 in {1, 2, 3, 2} gives representatives 3 and 2, and every 3 becomes 2: {1, 2, 2, 2}.
    // The smaller one is returned as the pixel's label.
    auto merge = [&](int p, int q) {
        int rp = r.eq[p - 1], rq = r.eq[q - 1];
        int lo = rp < rq ? rp : rq, hi = rp < rq ? rq : rp;
        if (lo != hi)
            for (int32_t& e : r.eq)
                if (e == hi) e = lo;
        return lo;
    };
    for (int y = 1; y < m - 1; y++)
        for (int x = 1; x < n - 1; x++) {
            const uint8_t* p = &frame[((size_t)y * step * w + x * step) * 4];
            if (p[0] + p[1] + p[2] > 3 * threshold) continue;
            // The order of the cases decides which provisional label is stored. The pixel above
            // touches the other three neighbours, so if it is dark they are already joined to it.
            // Otherwise the upper right pixel touches neither the upper left nor the left one, and
            // only those pairs may need a merge.
            int u = r.labels[(y - 1) * n + x], ur = r.labels[(y - 1) * n + x + 1];
            int ul = r.labels[(y - 1) * n + x - 1], wl = r.labels[y * n + x - 1];
            int lab;
            if (u > 0)
                lab = u;
            else if (ur > 0 && ul > 0)
                lab = merge(ur, ul);
            else if (ur > 0 && wl > 0)
                lab = merge(ur, wl);
            else if (ur > 0)
                lab = ur;
            else if (ul > 0)
                lab = ul;
            else if (wl > 0)
                lab = wl;
            else {
                // The limit is checked before a label is added, so exactly maxLabels labels still
                // succeed.
                if ((int)r.eq.size() >= maxLabels) {
                    r.failed = true;
                    return r;
                }
                // A new label represents itself: entry k - 1 holds k.
                r.eq.push_back((int)r.eq.size() + 1);
                lab = (int)r.eq.size();
                // The first pixel is counted here, and the continue below keeps it from being
                // counted twice.
                stats.push_back({1, x, y, x, x, y, y});
                r.labels[y * n + x] = lab;
                continue;
            }
            r.labels[y * n + x] = lab;
            // Statistics stay with the label stored in the pixel, even if that label has been
            // merged into another. They are combined after renumbering.
            Stat& s = stats[lab - 1];
            s.count++;
            s.sx += x;
            s.sy += y;
            s.x0 = std::min(s.x0, x);
            s.x1 = std::max(s.x1, x);
            s.y0 = std::min(s.y0, y);
            s.y1 = std::max(s.y1, y);
        }
    // Left empty when the labels do not fit 16 bits; labels still holds the full values.
    if ((int)r.eq.size() <= AR_LABEL_MAX) r.image.assign(r.labels.begin(), r.labels.end());
    // Going upwards works because a representative is never larger than its members, so its entry
    // is already final when a member reads it. {1, 2, 2, 4} becomes {1, 2, 2, 3}: labels 1, 2 and
    // 4 are numbered in turn and label 3 copies the entry of label 2.
    for (size_t k = 1; k <= r.eq.size(); k++) {
        if (r.eq[k - 1] == (int)k)
            r.eq[k - 1] = ++r.count;
        else
            r.eq[k - 1] = r.eq[r.eq[k - 1] - 1];
    }
    r.areas.assign(r.count, 0);
    r.centres.assign(2 * r.count, 0.0);
    // The minimums start past the grid and the maximums at 0, so the first label added to a region
    // sets its box.
    r.boxes.assign(r.count, arLabelBox{n, 0, m, 0});
    for (size_t k = 0; k < r.eq.size(); k++) {
        int i = r.eq[k] - 1;
        const Stat& s = stats[k];
        r.areas[i] += s.count;
        // These are sums of coordinates until the loop below divides them by the area.
        r.centres[2 * i] += (double)s.sx;
        r.centres[2 * i + 1] += (double)s.sy;
        arLabelBox& b = r.boxes[i];
        b.minX = std::min(b.minX, s.x0);
        b.maxX = std::max(b.maxX, s.x1);
        b.minY = std::min(b.minY, s.y0);
        b.maxY = std::max(b.maxY, s.y1);
    }
    for (int i = 0; i < r.count; i++) {
        r.centres[2 * i] /= r.areas[i];
        r.centres[2 * i + 1] /= r.areas[i];
    }
    return r;
}

}  // namespace

TEST(Label, MatchesTheFullPassMergeRuleOnRandomFrames)
{
    // A fixed seed gives the same frames on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    struct Case {
        int w, h, threshold;
        bool blobs, half;
    } cases[] = {
        {160, 120, 100, false, false}, {160, 120, 128, false, false}, {97, 61, 140, false, false},
        {200, 150, 110, true, false},  {240, 180, 90, true, false},   {123, 77, 160, false, false},
        {321, 243, 100, false, true},  {400, 300, 110, true, true},
    };
    for (const Case& c : cases) {
        installFrame(c.w, c.h);
        std::vector<uint8_t> frame((size_t)c.w * c.h * 4);
        for (uint8_t& b : frame) b = (uint8_t)(rng() & 255);
        if (c.blobs) {
            // Random dark rectangles and bright holes: long merge chains.
            for (int i = 0; i < 60; i++) {
                int x0 = (int)(rng() % c.w), y0 = (int)(rng() % c.h);
                int x1 = std::min(c.w - 1, x0 + (int)(rng() % 40));
                int y1 = std::min(c.h - 1, y0 + (int)(rng() % 40));
                // Every third rectangle is white and cuts holes into the dark ones drawn before
                // it. All of them are clipped to the frame above, since fillRect() does not clip.
                fillRect(frame, c.w, x0, y0, x1, y1, (i % 3) ? 0 : 255);
            }
        }
        Reference ref = referenceLabel(frame, c.w, c.h, c.threshold, c.half);
        ASSERT_FALSE(ref.failed);
        arLabelHalfMode = c.half ? 1 : 0;
        Labels l = label(frame, c.threshold);
        arLabelHalfMode = 0;
        ASSERT_NE(l.image, nullptr);
        ASSERT_EQ(l.count, ref.count) << c.w << "x" << c.h;
        // Guards the test itself: a frame with hardly any labels would agree without exercising
        // merges.
        ASSERT_GT(ref.eq.size(), 20u);  // many provisional labels and merges
        // Compares provisional labels too, so the module must choose the same label for each pixel
        // and not merely find the same regions.
        EXPECT_EQ(0, memcmp(l.image, ref.image.data(), ref.image.size() * sizeof(int16_t)));
        EXPECT_EQ(0, memcmp(l.equivalence, ref.eq.data(), ref.eq.size() * sizeof(int32_t)));
        for (int i = 0; i < ref.count; i++) {
            ASSERT_EQ(l.areas[i], ref.areas[i]) << i;
            // Exact equality is intended: both sides should divide the same whole-number sums by
            // the same area, and any rounding difference counts as a mismatch.
            ASSERT_EQ(l.centres[2 * i], ref.centres[2 * i]) << i;
            ASSERT_EQ(l.centres[2 * i + 1], ref.centres[2 * i + 1]) << i;
            ASSERT_EQ(0, memcmp(&l.boxes[i], &ref.boxes[i], sizeof(arLabelBox))) << i;
        }
    }
}

namespace {

// Region tables of a scan equal the reference's.
void expectTables(const Labels& l, const Reference& ref, const std::string& what)
{
    // Checked first because the loop indexes both tables by this count. A fatal assertion here
    // ends this function only, and the calling test carries on.
    ASSERT_EQ(l.count, ref.count) << what;
    EXPECT_EQ(0, memcmp(l.equivalence, ref.eq.data(), ref.eq.size() * sizeof(int32_t))) << what;
    for (int i = 0; i < ref.count; i++) {
        ASSERT_EQ(l.areas[i], ref.areas[i]) << what << " region " << i;
        ASSERT_EQ(l.centres[2 * i], ref.centres[2 * i]) << what << " region " << i;
        ASSERT_EQ(l.centres[2 * i + 1], ref.centres[2 * i + 1]) << what << " region " << i;
        ASSERT_EQ(0, memcmp(&l.boxes[i], &ref.boxes[i], sizeof(arLabelBox)))
            << what << " region " << i;
    }
}

// Dark squares turned by various angles over a light gradient with noise, as
// a camera would show printed markers.
std::vector<uint8_t> markerLikeFrame(int w, int h, std::mt19937& rng)
{
    std::vector<uint8_t> frame((size_t)w * h * 4);
    std::normal_distribution<double> noise(0.0, 8.0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The level rises from 120 at the left edge to almost 220 at the right. Noise can push
            // it outside a byte, so it is clamped before the cast.
            double level = 120.0 + 100.0 * x / w + noise(rng);
            uint8_t v = (uint8_t)std::min(255.0, std::max(0.0, level));
            // Flipping the low three bits makes green differ from blue and red, so code that reads
            // one channel instead of the sum is likely to be noticed.
            setPixel(frame, w, x, y, v, (uint8_t)(v ^ 7), v);
        }
    for (int i = 0; i < 4; i++) {
        // The centre may lie near an edge, so a square can be cut off. fillPolygon() visits frame
        // pixels only, which keeps the writes in range.
        double cx = (double)(rng() % w), cy = (double)(rng() % h), r = 4.0 + rng() % 30;
        double a = (rng() % 90) * M_PI / 180.0;
        double v[4][2];
        // With y pointing down, growing angles run clockwise on screen, the vertex order
        // fillPolygon() needs.
        for (int k = 0; k < 4; k++) {
            v[k][0] = cx + r * std::cos(a + k * M_PI / 2);
            v[k][1] = cy + r * std::sin(a + k * M_PI / 2);
        }
        fillPolygon(frame, w, h, v, 4, (uint8_t)(rng() % 60));
    }
    return frame;
}

}  // namespace

TEST(Label, EveryPathMatchesTheWrittenRule)
{
    // Widths around the vector widths (4, 8, 16 and 32 pixels) and odd ones,
    // so that every path also classifies its last pixels one by one.
    struct Case {
        int w, h;
        bool half, markers;
    } cases[] = {
        {3, 9, false, false},    {5, 7, false, false},    {17, 11, false, false},
        {33, 13, false, false},  {35, 21, false, false},  {63, 9, false, false},
        {66, 17, false, false},  {67, 15, false, false},  {129, 31, false, false},
        {131, 29, true, false},  {70, 40, true, false},   {135, 37, true, false},
        {261, 33, true, false},  {320, 240, false, true}, {321, 241, true, true},
        {199, 151, false, true},
    };
    const std::vector<int> paths = availableLabelPaths();
    arPathSet(AR_PATH_AUTO);
    // Automatic choice must resolve to a concrete path, so the getter does not report the
    // automatic value back.
    EXPECT_NE(arPathGet(), AR_PATH_AUTO);
    EXPECT_EQ(arPathSet(99), -1);

    std::mt19937 rng(777);
    for (const Case& c : cases) {
        std::vector<uint8_t> frame;
        if (c.markers) {
            frame = markerLikeFrame(c.w, c.h, rng);
        } else {
            // Bytes near the threshold, so that one unit decides.
            frame.resize((size_t)c.w * c.h * 4);
            // Bytes run from 80 to 120, so the three-byte sums lie between 240 and 360, on both
            // sides of the limit of 300 at threshold 100.
            for (uint8_t& b : frame) b = (uint8_t)(80 + rng() % 41);
        }
        // For the random byte frames, 0 leaves everything bright and 255 makes the whole interior
        // dark, which covers the two uniform cases of a vector step as well as the mixed one.
        for (int threshold : {0, 100, 255}) {
            Reference ref = referenceLabel(frame, c.w, c.h, threshold, c.half);
            ASSERT_FALSE(ref.failed);
            for (int path : paths) {
                ASSERT_EQ(arPathSet(path), 0);
                // Must come before the half mode is set, since it resets that flag.
                installFrame(c.w, c.h);
                arLabelHalfMode = c.half ? 1 : 0;
                Labels l = label(frame, threshold);
                arLabelHalfMode = 0;
                std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) +
                                   (c.half ? " half" : " full") + " threshold " +
                                   std::to_string(threshold) + " path " + std::to_string(path);
                ASSERT_NE(l.image, nullptr) << what;
                EXPECT_EQ(0, memcmp(l.image, ref.image.data(), ref.image.size() * sizeof(int16_t)))
                    << what;
                // Without regions the table pointers in Labels are still null, so they may be read
                // only when there is something to compare.
                if (ref.count > 0)
                    expectTables(l, ref, what);
                else
                    EXPECT_EQ(l.count, 0) << what;
            }
        }
    }
    // The path is global, and the last one forced would otherwise stay active for later tests.
    arPathSet(AR_PATH_AUTO);
}

TEST(Label, LargeFramesPassTheSixteenBitLimitWithWideLabels)
{
    // Isolated dots give one label each, more than 16 bits hold; noisy rows
    // below add merges. 720 x 480 and 1440 x 1080 (half) are larger than
    // 640 x 480, so they are labelled with 32-bit labels.
    struct Case {
        int w, h;
        bool half;
    } cases[] = {{720, 480, false}, {1440, 1080, true}};
    std::mt19937 rng(99);
    for (const Case& c : cases) {
        installFrame(c.w, c.h);
        std::vector<uint8_t> frame = plainFrame(c.w, c.h, 255);
        int step = c.half ? 2 : 1;
        // Dots stand two grid steps apart, so they never touch. 720 x 480 gives 359 * 209 = 75,031
        // of them and the half mode frame 359 * 254 = 91,186, both beyond 16 bits even without the
        // noise.
        for (int y = 2 * step; y < c.h - 60; y += 2 * step)
            for (int x = 2 * step; x < c.w - step; x += 2 * step)
                setPixel(frame, c.w, x, y, 0, 0, 0);
        for (int y = c.h - 60; y < c.h; y++)
            for (int x = 0; x < c.w; x++)
                if (rng() % 2) setPixel(frame, c.w, x, y, 0, 0, 0);
        // The raised limit lets the reference finish. Its 16-bit image stays empty, so the
        // comparison below uses the 32-bit labels.
        Reference ref = referenceLabel(frame, c.w, c.h, 100, c.half, 1 << 30);
        ASSERT_GT((int)ref.eq.size(), AR_LABEL_MAX);

        arLabelHalfMode = c.half ? 1 : 0;
        Labels l = label(frame);
        std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);
        ASSERT_NE(l.image, nullptr) << what;
        // A non-null result shows that the last scan needed wide labels. Callers must check this
        // before treating the 16-bit image as labels.
        const int32_t* wide = arLabelWideImage(0);
        ASSERT_NE(wide, nullptr) << what;
        EXPECT_EQ(0, memcmp(wide, ref.labels.data(), ref.labels.size() * sizeof(int32_t))) << what;
        expectTables(l, ref, what);
        // The 16-bit image marks the dark pixels only.
        for (size_t i = 0; i < ref.labels.size(); i++)
            ASSERT_EQ(l.image[i], ref.labels[i] ? -1 : 0) << what << " entry " << i;

        // The next scan that fits 16 bits is an ordinary one again.
        std::vector<uint8_t> bright = plainFrame(c.w, c.h, 255);
        fillRect(bright, c.w, 10, 10, 30, 30, 0);
        // Half mode is still on for the second case here, so both scans of a case use the same
        // grid size.
        l = label(bright);
        arLabelHalfMode = 0;
        ASSERT_NE(l.image, nullptr);
        EXPECT_EQ(l.count, 1);
        // The wide image of the previous scan must no longer be offered, or a caller would read
        // stale labels.
        EXPECT_EQ(arLabelWideImage(0), nullptr);
        Reference after = referenceLabel(bright, c.w, c.h, 100, c.half);
        EXPECT_EQ(0, memcmp(l.image, after.image.data(), after.image.size() * sizeof(int16_t)))
            << what;
    }
    EXPECT_EQ(arLabelWideImage(2), nullptr);
}

// A scan of a frame the same size as the last one leaves nothing of the last
// one's labels behind, after dark, noisy and failed scans alike.
TEST(Label, ConsecutiveScansOfOneSizeLeaveNoTrace)
{
    // At this size too many labels make the scan fail instead of switching to wide labels, which
    // the failing step below relies on.
    const int w = 640, h = 480;
    std::mt19937 rng(5);
    std::vector<uint8_t> noisy((size_t)w * h * 4);
    for (uint8_t& b : noisy) b = (uint8_t)(80 + rng() % 41);
    std::vector<uint8_t> square = plainFrame(w, h, 255);
    fillRect(square, w, 300, 200, 340, 260, 0);
    // Isolated dots: more provisional labels than 16 bits hold, so at
    // 640 x 480 the scan fails part way.
    std::vector<uint8_t> dots = plainFrame(w, h, 255);
    // 318 * 238 = 75,684 dots, so the scan stops after it has already labelled many rows.
    for (int y = 2; y < h - 2; y += 2)
        for (int x = 2; x < w - 2; x += 2) setPixel(dots, w, x, y, 0, 0, 0);
    struct Step {
        const std::vector<uint8_t>* frame;
        int threshold;
        // Threshold 255 fills the whole interior with labels, and the square that follows needs
        // nearly all of them back at zero. The square also follows an ordinary noisy scan and a
        // failed one, so leftovers of each kind would show up.
        bool fails;
    } steps[] = {{&noisy, 255, false},  {&square, 100, false}, {&noisy, 100, false},
                 {&square, 100, false}, {&dots, 100, true},    {&square, 100, false},
                 {&noisy, 100, false}};
    // Installed once for all steps: the point is that the size does not change between scans, so
    // nothing is cleared merely because the tables were set up anew.
    installFrame(w, h);
    for (const Step& step : steps) {
        Labels l = label(*step.frame, step.threshold);
        if (step.fails) {
            EXPECT_EQ(l.image, nullptr);
            // After a failed scan there is no image or table to compare. Its effect is checked by
            // the next step.
            continue;
        }
        Reference ref = referenceLabel(*step.frame, w, h, step.threshold, false);
        ASSERT_NE(l.image, nullptr);
        EXPECT_EQ(0, memcmp(l.image, ref.image.data(), ref.image.size() * sizeof(int16_t)));
        expectTables(l, ref, "step");
    }
}
