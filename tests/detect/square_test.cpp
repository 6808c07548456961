/*
 * Paints dark shapes on white synthetic frames and checks which labelled regions come out as
 * four-cornered candidates, with what area, centre, contour and corners. Most tests run in one
 * order: install the frame size, paint into a buffer of that size, then call extract, which labels
 * the frame and fills the shared arSquareTable that the assertions read. The table is global, so a
 * reference into it describes the latest extraction only. The last tests call the contour tracer
 * and the side splitter directly, to reach failures and ties that are hard to stage with a whole
 * frame.
 */
#include "detect/square.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "frames.h"
#include "label_paths.h"

using namespace detect_test;

namespace {

// Labels the frame into the first set and extracts candidates.
int extract(const std::vector<uint8_t>& frame, int maxArea = 100000, int minArea = 70,
            double looseFactor = 0)
{
    int labelCount = 0;
    int32_t* areas = nullptr;
    double* centres = nullptr;
    arLabelBox* boxes = nullptr;
    int32_t* eq = nullptr;
    // Painted levels are mostly 0 and 255, so a threshold of 100 separates shape from background
    // with a wide margin on both sides.
    int16_t* image = arLabelFrame(frame.data(), 100, &labelCount, &areas, &centres, &boxes, &eq);
    EXPECT_NE(image, nullptr);
    // EXPECT_NE records the failure but does not stop the function, so this return keeps a null
    // image out of the extraction. The value -1 matches no count a test expects.
    if (!image) return -1;
    // Starting at -1 shows up an extraction that never writes its count, which a start at 0 would
    // hide in the tests that expect no candidate.
    int count = -1;
    EXPECT_EQ(arSquareExtract(image, labelCount, eq, areas, centres, boxes, maxArea, minArea, 1.0,
                              &count, looseFactor),
              arSquareTable);
    EXPECT_EQ(arSquareCount, count);
    return count;
}

// Checks the contour's form whatever the shape. An ASSERT in here leaves only this helper, so the
// calling test carries on after a failure.
void expectClosedChain(const arSquareCandidate& c)
{
    // Four corners plus the first point repeated at the end need at least five entries. Stopping
    // here also keeps the index pointCount - 1 from going below zero.
    ASSERT_GE(c.pointCount, 5);
    EXPECT_EQ(c.pointX[0], c.pointX[c.pointCount - 1]);
    EXPECT_EQ(c.pointY[0], c.pointY[c.pointCount - 1]);
    for (int i = 1; i < c.pointCount; i++) {
        int dx = std::abs(c.pointX[i] - c.pointX[i - 1]);
        int dy = std::abs(c.pointY[i] - c.pointY[i - 1]);
        // Neighbouring points may touch along an edge or diagonally, but must differ: a step of
        // (1, 1) passes, while (0, 0) and (2, 0) fail.
        ASSERT_TRUE(dx <= 1 && dy <= 1 && dx + dy > 0) << "step " << i;
    }
    EXPECT_EQ(c.cornerIndex[0], 0);
    EXPECT_EQ(c.cornerIndex[4], c.pointCount - 1);
    // Strictly rising indices, with 0 and the last point fixed at the ends, give four sides that
    // each span at least one step and follow the contour's direction.
    for (int i = 1; i < 5; i++) EXPECT_LT(c.cornerIndex[i - 1], c.cornerIndex[i]);
}

}  // namespace

TEST(Square, FilledRectangleStartsAtItsFarthestCornerAndRunsClockwise)
{
    installFrame(40, 30);
    std::vector<uint8_t> frame = plainFrame(40, 30, 255);
    fillRect(frame, 40, 10, 8, 19, 15, 0);
    ASSERT_EQ(extract(frame), 1);
    const arSquareCandidate& c = arSquareTable[0];
    expectClosedChain(c);
    EXPECT_EQ(c.area, 80);
    EXPECT_DOUBLE_EQ(c.centre[0], 14.5);
    EXPECT_DOUBLE_EQ(c.centre[1], 11.5);
    // The rectangle is 10 by 8 pixels. Its two side lengths counted twice give 36, minus 4 for
    // corners counted twice is 32, plus the repeated first point is 33.
    EXPECT_EQ(c.pointCount, 2 * (10 + 8) - 4 + 1);
    // Bottom-right, bottom-left, top-left, top-right: clockwise on screen.
    const int corners[4][2] = {{19, 15}, {10, 15}, {10, 8}, {19, 8}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(c.pointX[c.cornerIndex[i]], corners[i][0]) << i;
        EXPECT_EQ(c.pointY[c.cornerIndex[i]], corners[i][1]) << i;
    }
}

// The areas sit exactly on the limits: 14 x 5 = 70 and 400 x 250 = 100000. Moving either limit by
// one past the area must drop the region.
TEST(Square, AreaLimitsAreInclusive)
{
    struct Case {
        int width, height, maxArea, minArea, expected;
    } cases[] = {
        {14, 5, 70, 70, 1},        {14, 5, 100000, 71, 0},   {14, 5, 69, 1, 0},
        {400, 250, 100000, 70, 1}, {400, 250, 99999, 70, 0},
    };
    for (const Case& c : cases) {
        // Four extra pixels leave a margin of two on every side, the least that still passes the
        // border rule, so only the area decides the outcome.
        installFrame(c.width + 4, c.height + 4);
        std::vector<uint8_t> frame = plainFrame(c.width + 4, c.height + 4, 255);
        fillRect(frame, c.width + 4, 2, 2, c.width + 1, c.height + 1, 0);
        EXPECT_EQ(extract(frame, c.maxArea, c.minArea), c.expected)
            << c.width << "x" << c.height << " in [" << c.minArea << ", " << c.maxArea << "]";
    }
}

// Each square is 10 x 10, so its area of 100 clears the default minimum of 70 and only position
// matters. In a 30-pixel frame a square may cover 2 to 27 on each axis; reaching 1 or 28 rejects
// it.
TEST(Square, RegionsTouchingTheClassifiedBorderAreRejected)
{
    struct Case {
        int x0, y0;
        int expected;
    } cases[] = {
        {0, 10, 0},  {1, 10, 0},  {2, 10, 1},  // left edge
        {18, 10, 1}, {19, 10, 0},              // right: x1 = x0 + 9 against n - 2 = 28
        {10, 1, 0},  {10, 2, 1},               // top
        {10, 18, 1}, {10, 19, 0},              // bottom
    };
    for (const Case& c : cases) {
        installFrame(30, 30);
        std::vector<uint8_t> frame = plainFrame(30, 30, 255);
        fillRect(frame, 30, c.x0, c.y0, c.x0 + 9, c.y0 + 9, 0);
        EXPECT_EQ(extract(frame), c.expected) << c.x0 << "," << c.y0;
    }
}

TEST(Square, OnlyFourCorneredShapesAreKept)
{
    struct Case {
        const char* name;
        std::vector<std::vector<double>> vertices;  // clockwise on screen
        bool accepted;
    } cases[] = {
        {"rotated square", {{50, 12}, {86, 40}, {58, 76}, {22, 48}}, true},
        {"perspective quad", {{20, 20}, {80, 26}, {70, 70}, {28, 62}}, true},
        {"flat trapezoid", {{35, 20}, {65, 20}, {95, 50}, {5, 50}}, true},
        {"inverted trapezoid", {{5, 20}, {95, 20}, {65, 50}, {35, 50}}, true},
        {"triangle", {{50, 10}, {85, 70}, {15, 70}}, false},
        {"pentagon", {{20, 20}, {60, 20}, {80, 45}, {60, 80}, {20, 80}}, false},
        {"hexagon", {{30, 15}, {65, 15}, {85, 45}, {65, 80}, {30, 80}, {12, 45}}, false},
    };
    for (const Case& c : cases) {
        installFrame(100, 100);
        std::vector<uint8_t> frame = plainFrame(100, 100, 255);
        double v[8][2];
        int n = (int)c.vertices.size();
        for (int i = 0; i < n; i++) {
            v[i][0] = c.vertices[i][0];
            v[i][1] = c.vertices[i][1];
        }
        fillPolygon(frame, 100, 100, v, n, 0);
        int count = extract(frame);
        EXPECT_EQ(count, c.accepted ? 1 : 0) << c.name;
        // Without a candidate, arSquareTable[0] says nothing about this shape, so its corners are
        // not compared.
        if (count != 1 || !c.accepted) continue;
        const arSquareCandidate& cand = arSquareTable[0];
        expectClosedChain(cand);
        // Every corner lies at one of the polygon's vertices, each vertex used once.
        int used = 0;
        for (int i = 0; i < 4; i++) {
            double x = cand.pointX[cand.cornerIndex[i]], y = cand.pointY[cand.cornerIndex[i]];
            for (int k = 0; k < 4; k++)
                if (std::hypot(x - v[k][0], y - v[k][1]) < 2.0) used |= 1 << k;
        }
        // Each vertex sets its own bit, so 15 (1 + 2 + 4 + 8) means all four were met. The
        // vertices lie much more than 4 px apart, so one corner cannot match two of them, and four
        // corners must match one vertex each.
        EXPECT_EQ(used, 15) << c.name;
    }
}

// A border seen steeply and blurred: a thin parallelogram ring whose sharp
// corners are cut. Cut by 5 px, the corner limit finds six corners; twice the
// limit finds the four, and a square of four clear corners nested in the ring
// (centres close) stays before it. The loose look keeps the pentagon out.
TEST(Square, ALooseLookFindsTheFourCornersOfABorderWithItsSharpCornersCut)
{
    struct Case {
        const char* name;
        double cut;   // px along each side at the two sharp corners; < 0: a pentagon
        bool nested;  // a small filled square in the ring's hole
        double looseFactor;
        int expected;    // candidates
        bool ringFirst;  // the one candidate is the ring
    } cases[] = {
        {"clear corners", 0, false, 0, 1, true},
        {"cut corners", 5, false, 0, 0, false},
        {"cut corners, loose", 5, false, 2.0, 1, true},
        {"cut corners, loose, nested square", 5, true, 2.0, 1, false},
        {"pentagon, loose", -1, false, 2.0, 0, false},
    };
    // The angles at entries 0 and 2 are sharp, about 50 degrees, and those at 1 and 3 are blunt.
    // The centre is (47.5, 35).
    const double outer[4][2] = {{10, 30}, {60, 20}, {85, 40}, {35, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installFrame(100, 80);
        std::vector<uint8_t> frame = plainFrame(100, 80, 255);
        // Six entries are the most needed: two blunt corners kept, and two sharp corners replaced
        // by two points each.
        double v[6][2];
        int n = 0;
        if (c.cut < 0) {
            const double pentagon[5][2] = {{20, 20}, {60, 20}, {80, 45}, {60, 70}, {20, 70}};
            for (const auto& p : pentagon) v[n][0] = p[0], v[n++][1] = p[1];
        } else {
            for (int k = 0; k < 4; k++) {
                const double* p = outer[k];
                // Odd entries are the blunt corners and stay whole. A cut of 0 keeps the sharp
                // ones too, because cutting by 0 would add the same vertex twice.
                if (k % 2 == 1 || c.cut == 0) {
                    v[n][0] = p[0], v[n++][1] = p[1];
                    continue;
                }
                // The point towards the previous corner comes first, then the one towards the
                // next, which keeps the outline in order. For corner (10, 30) and a cut of 5 they
                // are about (13.9, 33.1) and (14.9, 29.0).
                for (const double* q : {outer[(k + 3) % 4], outer[(k + 1) % 4]}) {
                    const double d = std::hypot(q[0] - p[0], q[1] - p[1]);
                    v[n][0] = p[0] + (q[0] - p[0]) * c.cut / d;
                    v[n++][1] = p[1] + (q[1] - p[1]) * c.cut / d;
                }
            }
        }
        fillPolygon(frame, 100, 80, v, n, 0);
        if (c.cut >= 0) {
            // The hole is the uncut outline shrunk to half size about its centre, so (10, 30)
            // becomes (28.75, 32.5). It removes a quarter of the area and leaves a ring of roughly
            // 900 pixels.
            double hole[4][2];
            for (int k = 0; k < 4; k++)
                hole[k][0] = 47.5 + (outer[k][0] - 47.5) / 2,
                hole[k][1] = 35 + (outer[k][1] - 35) / 2;
            fillPolygon(frame, 100, 80, hole, 4, 255);
        }
        if (c.nested) fillRect(frame, 100, 44, 32, 51, 38, 0);
        // The nested square has only 8 x 7 = 56 pixels, below the default minimum of 70, so the
        // limit is lowered to 20 to let it compete with the ring.
        ASSERT_EQ(extract(frame, 100000, 20, c.looseFactor), c.expected);
        if (c.expected == 0) continue;
        const arSquareCandidate& cand = arSquareTable[0];
        expectClosedChain(cand);
        // An area of 100 tells the two apart: the nested square has 56 pixels, the ring several
        // hundred.
        EXPECT_EQ(cand.area > 100, c.ringFirst);
        if (!c.ringFirst) continue;
        // Each corner within the cut (and a pixel) of its own vertex.
        int used = 0;
        for (int i = 0; i < 4; i++)
            for (int k = 0; k < 4; k++)
                if (std::hypot(cand.pointX[cand.cornerIndex[i]] - outer[k][0],
                               cand.pointY[cand.cornerIndex[i]] - outer[k][1]) < c.cut + 1.5)
                    used |= 1 << k;
        EXPECT_EQ(used, 15);
    }
}

TEST(Square, OfCloseCandidatesOnlyTheLargestStays)
{
    struct Rect {
        int x0, y0, x1, y1;
        uint8_t level;
    };
    // A ring's area is the outer square minus the hole: 40 x 40 - 30 x 30 = 700. Its contour
    // follows the outer edge only, so a side of 40 pixels gives 4 * 39 + 1 points.
    struct Case {
        const char* name;
        std::vector<Rect> rects;  // painted in order
        int keptArea;
        int keptPoints;
    } cases[] = {
        // Ring of 700 pixels around a 10 x 10 square: the ring stays.
        {"ring and square",
         {{10, 10, 49, 49, 0}, {15, 15, 44, 44, 255}, {25, 25, 34, 34, 0}},
         700,
         4 * 39 + 1},
        // Ring and square of 144 pixels each: the later in label order (the square) stays.
        {"equal areas",
         {{10, 10, 29, 29, 0}, {12, 12, 27, 27, 255}, {14, 14, 25, 25, 0}},
         144,
         4 * 11 + 1},
        // Two rings and a square around one centre: only the outer ring stays.
        {"three nested",
         {{5, 5, 64, 64, 0},
          {10, 10, 59, 59, 255},
          {15, 15, 54, 54, 0},
          {20, 20, 49, 49, 255},
          {30, 30, 39, 39, 0}},
         1100,
         4 * 59 + 1},
    };
    for (const Case& c : cases) {
        installFrame(70, 70);
        std::vector<uint8_t> frame = plainFrame(70, 70, 255);
        for (const Rect& r : c.rects) fillRect(frame, 70, r.x0, r.y0, r.x1, r.y1, r.level);
        ASSERT_EQ(extract(frame), 1) << c.name;
        EXPECT_EQ(arSquareTable[0].area, c.keptArea) << c.name;
        // With equal areas only the contour length shows which region stayed: the 20-pixel ring
        // would have 4 * 19 + 1 = 77 points, the 12-pixel square has 45.
        EXPECT_EQ(arSquareTable[0].pointCount, c.keptPoints) << c.name;
    }

    // Far apart, both stay, in label order.
    installFrame(70, 40);
    std::vector<uint8_t> frame = plainFrame(70, 40, 255);
    // The squares cover 16 x 16 = 256 and 10 x 10 = 100 pixels, with centres 32 px apart. The
    // larger one starts in a higher row and is labelled first.
    fillRect(frame, 70, 5, 5, 20, 20, 0);
    fillRect(frame, 70, 40, 10, 49, 19, 0);
    ASSERT_EQ(extract(frame), 2);
    EXPECT_EQ(arSquareTable[0].area, 256);
    EXPECT_EQ(arSquareTable[1].area, 100);
}

// Of 36 equal squares in six rows of six, the first 30 in label order fill the table, so the whole
// sixth row is left out.
TEST(Square, AtMostThirtyCandidatesInLabelOrder)
{
    installFrame(130, 130);
    std::vector<uint8_t> frame = plainFrame(130, 130, 255);
    for (int row = 0; row < 6; row++)
        for (int col = 0; col < 6; col++)
            fillRect(frame, 130, 5 + 20 * col, 5 + 20 * row, 14 + 20 * col, 14 + 20 * row, 0);
    ASSERT_EQ(extract(frame), AR_SQUARE_MAX);
    // Candidate 30 is the last square of the fifth row.
    EXPECT_DOUBLE_EQ(arSquareTable[29].centre[0], 5 + 20 * 5 + 4.5);
    EXPECT_DOUBLE_EQ(arSquareTable[29].centre[1], 5 + 20 * 4 + 4.5);
}

TEST(Square, HalfModeCandidatesComeBackInFramePixels)
{
    installFrame(640, 480);
    arLabelHalfMode = 1;
    std::vector<uint8_t> frame = plainFrame(640, 480, 255);
    fillRect(frame, 640, 200, 100, 259, 159, 0);
    int count = extract(frame);
    // Reset before the first ASSERT, since a failing ASSERT leaves the test at once and the global
    // flag would then carry over into later tests.
    arLabelHalfMode = 0;
    ASSERT_EQ(count, 1);
    const arSquareCandidate& c = arSquareTable[0];
    // At half size the square covers 100 to 129 by 50 to 79, which is 900 pixels, and each stands
    // for four in the frame. The half-size centre (114.5, 64.5) doubles to (229, 129), half a
    // pixel short of the painted centre.
    EXPECT_EQ(c.area, 3600);
    EXPECT_DOUBLE_EQ(c.centre[0], 229.0);
    EXPECT_DOUBLE_EQ(c.centre[1], 129.0);
    for (int i = 0; i < c.pointCount; i++) {
        ASSERT_EQ(c.pointX[i] % 2, 0);
        ASSERT_EQ(c.pointY[i] % 2, 0);
    }
    // The bottom-right point (129, 79) of the half-size image is doubled, so the contour starts at
    // 258 and 158, not at the painted edge 259 and 159.
    EXPECT_EQ(c.pointX[0], 258);
    EXPECT_EQ(c.pointY[0], 158);
}

TEST(Square, UntraceableRegionsAreReportedAndDropped)
{
    // A lone pixel has no neighbour to walk to.
    installFrame(12, 12);
    std::vector<uint8_t> frame = plainFrame(12, 12, 255);
    setPixel(frame, 12, 5, 5, 0, 0, 0);
    testing::internal::CaptureStdout();
    // The minimum area of 1 lets the single pixel past the area limit, so that the tracer gets to
    // see it.
    int count = extract(frame, 100000, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "??? 2\n");
    EXPECT_EQ(count, 0);

    // A comb with 300 thin teeth has a contour far longer than 9,998 points.
    installFrame(640, 40);
    frame = plainFrame(640, 40, 255);
    fillRect(frame, 640, 10, 5, 610, 6, 0);
    // Teeth one pixel wide with one-pixel gaps stay joined only through the bar above. Walking
    // down and up 20 rows takes about 40 steps a tooth, some 12,000 in all, while the area of
    // 7,222 pixels is within the limits.
    for (int x = 10; x <= 610; x += 2) fillRect(frame, 640, x, 7, x, 26, 0);
    testing::internal::CaptureStdout();
    count = extract(frame);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "??? 3\n");
    EXPECT_EQ(count, 0);

    // A box that does not hold the label in its top row.
    installFrame(30, 30);
    frame = plainFrame(30, 30, 255);
    fillRect(frame, 30, 3, 3, 12, 12, 0);
    fillRect(frame, 30, 15, 15, 24, 24, 0);
    int labelCount;
    int32_t* areas;
    double* centres;
    arLabelBox* boxes;
    int32_t* eq;
    int16_t* image = arLabelFrame(frame.data(), 100, &labelCount, &areas, &centres, &boxes, &eq);
    ASSERT_EQ(labelCount, 2);
    testing::internal::CaptureStdout();
    // Label 1 is paired with the second square's box. The squares share no rows, 3 to 12 against
    // 15 to 24, so the search along the box's top row cannot meet label 1.
    EXPECT_EQ(arSquareTraceContour(image, eq, 1, &boxes[1], &arSquareTable[0]), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "??? 1\n");
}

TEST(Square, SplittingAStraightStretchFindsNothingEvenBelowAZeroLimit)
{
    const int32_t x[5] = {0, 1, 2, 3, 4}, y[5] = {2, 2, 2, 2, 2};
    // Each point is at distance 0 from the chord, which is more than -1, so a bare comparison with
    // the limit would split here. The result must still be success with no point found.
    for (double limit : {1.0, 0.0, -1.0}) {
        int found[6], n = 0;
        EXPECT_EQ(arSquareSplitSide(x, y, 0, 4, limit, found, &n), 0) << limit;
        EXPECT_EQ(n, 0) << limit;
    }
}

TEST(Square, SplittingFindsTheSamePointsOnEveryPath)
{
    // Random walks, and flat tops parallel to the chord where many points
    // tie for the farthest (the first of them must win on every path).
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> step(-2, 2), length(3, 70);
    // The portable path comes first in this list, so its result is the reference for the others.
    const std::vector<int> paths = availableLabelPaths();
    for (int round = 0; round < 3000; round++) {
        std::vector<int32_t> x, y;
        const int n = length(rng);
        if (round % 4 == 0) {
            // 0,0 up to a plateau at height h, along it, and back down to 0.
            const int h = 1 + round % 7, flat = n;
            for (int i = 0; i <= h; i++) x.push_back(i), y.push_back(i);
            for (int i = 1; i <= flat; i++) x.push_back(h + i), y.push_back(h);
            for (int i = 1; i <= h; i++) x.push_back(h + flat + i), y.push_back(h - i);
        } else {
            x.push_back(0), y.push_back(0);
            // Integer division turns the step into -1, 0 or 1, so x advances by 0 to 2 and never
            // runs backwards, while y moves freely by up to 2.
            for (int i = 1; i < n; i++)
                x.push_back(x.back() + 1 + step(rng) / 2), y.push_back(y.back() + step(rng));
        }
        const int last = static_cast<int>(x.size()) - 1;
        // The limit cycles from 0 to 9.75 in quarters. Plateau rounds are multiples of 4, so they
        // meet only the whole values 0 to 9.
        const double limit = 0.25 * (round % 40);
        std::vector<int> first;
        for (int path : paths) {
            ASSERT_EQ(arPathSet(path), 0);
            int found[6] = {}, count = 0;
            const int result = arSquareSplitSide(x.data(), y.data(), 0, last, limit, found, &count);
            std::vector<int> got = {result, count};
            // The return value and count are compared even when the count is out of range; points
            // are copied only for a count of 1 to 6, so the copy stays inside found.
            got.insert(got.end(), found, found + (count > 0 && count <= 6 ? count : 0));
            if (path == paths[0]) first = got;
            EXPECT_EQ(got, first) << "path " << path << " round " << round;
        }
    }
    // The forced path would otherwise stay in effect for the tests that run afterwards.
    arPathSet(AR_PATH_AUTO);
}
