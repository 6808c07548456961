/*
 * Checks line fitting on the four sides of a dark square's contour and the corners where
 * neighbouring lines meet. Some tests draw a frame, let extract label it and leave candidates in
 * the shared arSquareTable, then pass those to arMarkerFitLines or arMarkerDescribe. Others build
 * contours by hand, mostly with walkQuad, and give arMarkerFitLinesWith its lens explicitly. Frame
 * tests call installFrame before labelling, because arLabelFrame is given no size of its own. The
 * comparisons between paths switch a process-wide choice with arPathSet and put it back to
 * AR_PATH_AUTO at their end.
 */
#include "detect/lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "camera/distortion.h"
#include "detect/describe.h"
#include "math/pca.h"
#include "frames.h"
#include "label_paths.h"

using namespace detect_test;

namespace {

// Returns the number of candidates, or -1 when labelling yields no image. The candidates
// themselves stay in the global arSquareTable, so a test has to read them before it extracts
// again.
int extract(const std::vector<uint8_t>& frame)
{
    int labelCount = 0;
    int32_t* areas = nullptr;
    double* centres = nullptr;
    arLabelBox* boxes = nullptr;
    int32_t* eq = nullptr;
    int16_t* image = arLabelFrame(frame.data(), 100, &labelCount, &areas, &centres, &boxes, &eq);
    if (!image) return -1;
    int count = 0;
    // Regions of 70 to 100000 pixels qualify, so each test has to draw its squares within that
    // range.
    arSquareExtract(image, labelCount, eq, areas, centres, boxes, 100000, 70, 1.0, &count);
    return count;
}

// Gives a signed distance in pixels only while (line[0], line[1]) has unit length, which the first
// test checks before relying on it.
double lineDistance(const double line[3], const double p[2])
{
    return line[0] * p[0] + line[1] * p[1] + line[2];
}

// A closed contour along the quadrilateral v, 8 to 7 + spread points a side
// (drawn from rng), its corner indices in corner.
void walkQuad(const double v[4][2], int spread, std::mt19937& rng, std::vector<int32_t>& xs,
              std::vector<int32_t>& ys, int32_t corner[5])
{
    xs.clear();
    ys.clear();
    for (int k = 0; k < 4; k++) {
        corner[k] = (int32_t)xs.size();
        const int steps = 8 + (int)(rng() % spread);
        // Stops short of t = steps: the end vertex is written once, as the first point of the next
        // side.
        for (int t = 0; t < steps; t++) {
            // Rounded samples need not be neighbours as in a traced contour. A 300 pixel side in 8
            // steps jumps about 37 pixels at a time, and a very short side repeats points.
            xs.push_back((int32_t)std::lround(v[k][0] + (v[(k + 1) % 4][0] - v[k][0]) * t / steps));
            ys.push_back((int32_t)std::lround(v[k][1] + (v[(k + 1) % 4][1] - v[k][1]) * t / steps));
        }
    }
    // Index of the closing point about to be added, so that side 3 has an end index like the other
    // sides and corner[i + 1] is valid for i = 3.
    corner[4] = (int32_t)xs.size();
    xs.push_back(xs[0]);
    ys.push_back(ys[0]);
}

}  // namespace

// The squares have a half diagonal of 45 around (80, 80), so they span at most 35 to 125 and stay
// clear of the frame's border at every angle. Their area of about 4050 pixels is well inside the
// limits used by extract.
TEST(MarkerLines, CornersOfRotatedSquaresLieOnTheirVertices)
{
    const double pi = std::acos(-1.0);
    for (double degrees : {0.0, 10.0, 30.0, 45.0, 62.0, 89.0}) {
        installFrame(160, 160);
        std::vector<uint8_t> frame = plainFrame(160, 160, 255);
        double v[4][2];
        double a = degrees * pi / 180.0;
        for (int k = 0; k < 4; k++) {
            // With y pointing down, growing angles run clockwise on screen.
            double t = a + k * pi / 2.0;
            v[k][0] = 80.0 + 45.0 * std::cos(t);
            v[k][1] = 80.0 + 45.0 * std::sin(t);
        }
        fillPolygon(frame, 160, 160, v, 4, 0);
        ASSERT_EQ(extract(frame), 1) << degrees;
        const arSquareCandidate& c = arSquareTable[0];
        double lines[4][3], corners[4][2];
        ASSERT_EQ(arMarkerFitLines(c.pointX, c.pointY, c.pointCount, c.cornerIndex, lines, corners),
                  0);
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE(testing::Message() << degrees << " degrees, corner " << i);
            // A unit normal is what makes the two distances below real pixel distances.
            EXPECT_NEAR(lines[i][0] * lines[i][0] + lines[i][1] * lines[i][1], 1.0, 1e-12);
            // Corner i is where side i - 1 ends and side i begins, so it must lie on both lines.
            // For i = 0 the index (0 + 3) % 4 picks side 3.
            EXPECT_NEAR(lineDistance(lines[(i + 3) % 4], corners[i]), 0.0, 1e-9);
            EXPECT_NEAR(lineDistance(lines[i], corners[i]), 0.0, 1e-9);
            // Near its contour corner point and a true vertex (the fit runs through
            // boundary pixel centres, which lie up to a pixel inside the edge).
            double px = c.pointX[c.cornerIndex[i]], py = c.pointY[c.cornerIndex[i]];
            EXPECT_LT(std::hypot(corners[i][0] - px, corners[i][1] - py), 2.0);
            double nearest = 1e9;
            for (int k = 0; k < 4; k++)
                nearest =
                    std::min(nearest, std::hypot(corners[i][0] - v[k][0], corners[i][1] - v[k][1]));
            EXPECT_LT(nearest, 1.5);
        }
        // Clockwise on screen: the signed area of the corner polygon is positive (y down).
        double twiceArea = 0.0;
        // Shoelace sum: for the unit square (0,0), (1,0), (1,1), (0,1) the terms are 0, 1, 1 and
        // 0, giving 2, twice the area. The reverse order would give -2.
        for (int i = 0; i < 4; i++)
            twiceArea +=
                corners[i][0] * corners[(i + 1) % 4][1] - corners[(i + 1) % 4][0] * corners[i][1];
        EXPECT_GT(twiceArea, 0.0) << degrees;
    }
}

// Area and centre must come through description unchanged in observed pixels, hence the exact
// comparisons, while the corners are moved to ideal coordinates. The square sits far from the
// distortion centre, where the two systems differ clearly.
TEST(MarkerLines, DescriptionKeepsObservedCentreAndFitsInIdealCoordinates)
{
    installFrame(640, 480);
    // Barrel distortion that moves the marker corners by several pixels.
    arCurrentCamera.distortion[0] = 320.0;
    arCurrentCamera.distortion[1] = 240.0;
    arCurrentCamera.distortion[2] = 40.0;
    arCurrentCamera.distortion[3] = 1.0;
    std::vector<uint8_t> frame = plainFrame(640, 480, 255);
    fillRect(frame, 640, 520, 360, 599, 439, 0);
    int count = extract(frame);
    ASSERT_EQ(count, 1);
    const arSquareCandidate& c = arSquareTable[0];
    // count goes in as the number of candidates and comes back as the number of markers described.
    arMarker* markers = arMarkerDescribe(frame.data(), arSquareTable, &count);
    ASSERT_EQ(count, 1);
    const arMarker& m = markers[0];
    EXPECT_EQ(m.area, c.area);
    EXPECT_EQ(m.centre[0], c.centre[0]);
    EXPECT_EQ(m.centre[1], c.centre[1]);
    for (int i = 0; i < 4; i++) {
        double ox = c.pointX[c.cornerIndex[i]], oy = c.pointY[c.cornerIndex[i]];
        double ix, iy;
        arCameraObservedToIdeal(arCurrentCamera.distortion, ox, oy, &ix, &iy);
        // Without this gap, corners left in observed pixels could pass the 1.5 pixel check below.
        ASSERT_GT(std::hypot(ix - ox, iy - oy), 3.0) << i;  // the lens matters here
        EXPECT_LT(std::hypot(m.corners[i][0] - ix, m.corners[i][1] - iy), 1.5) << i;
    }
}

// Fitting must refuse a side with too few points for a line, and neighbouring sides that have no
// single crossing point.
TEST(MarkerLines, SidesTooShortToFitDropTheCandidate)
{
    installFrame(40, 40);
    std::vector<uint8_t> frame = plainFrame(40, 40, 255);
    fillRect(frame, 40, 10, 10, 29, 29, 0);
    ASSERT_EQ(extract(frame), 1);
    const arSquareCandidate& c = arSquareTable[0];
    double lines[4][3], corners[4][2];
    struct Case {
        int span;  // contour steps between corners 1 and 2
        // Trimming as in the last test of this group explains the results. A span of 1 gives w =
        // 0.6 and first = last, a single point, which has no direction. A span of 2 gives w = 0.65
        // and leaves two points, just enough; a span of 5 leaves five.
        int result;
    } cases[] = {{1, -1}, {2, 0}, {5, 0}};
    for (const Case& k : cases) {
        int32_t corner[5];
        for (int i = 0; i < 5; i++) corner[i] = c.cornerIndex[i];
        // Only corner 2 moves: side 1 shrinks to the span and side 2 starts earlier, so the
        // indices still rise.
        corner[2] = corner[1] + k.span;
        EXPECT_EQ(arMarkerFitLines(c.pointX, c.pointY, c.pointCount, corner, lines, corners),
                  k.result)
            << k.span;
    }

    // Two neighbouring sides on one straight line are parallel.
    int32_t px[41], py[41];
    for (int i = 0; i < 20; i++) {
        px[i] = 5 + i;  // sides 0 and 1 along y = 5
        py[i] = 5;
    }
    for (int i = 0; i < 10; i++) {
        px[20 + i] = 24;
        py[20 + i] = 6 + i;
    }
    for (int i = 0; i < 10; i++) {
        px[30 + i] = 23 - 2 * i;
        py[30 + i] = 15 - i;
    }
    px[40] = px[0];
    py[40] = py[0];
    // Side 1 covers indices 10 to 20, and point 20 is already off the line at (24, 6). Trimming
    // gives w = 1.05 and keeps 11 to 18, so both sides are fitted on y = 5 alone and are exactly
    // parallel.
    const int32_t straight[5] = {0, 10, 20, 30, 40};
    EXPECT_EQ(arMarkerFitLines(px, py, 41, straight, lines, corners), -1);
}

TEST(MarkerLines, UnfittableCandidatesLeaveTheOthersInOrder)
{
    installFrame(200, 60);
    std::vector<uint8_t> frame = plainFrame(200, 60, 255);
    // Squares of side 10 to 14 have areas 100, 121, 144, 169 and 196. As all differ, the area
    // alone tells which candidate a marker came from.
    for (int i = 0; i < 5; i++) fillRect(frame, 200, 5 + 38 * i, 10, 14 + 38 * i + i, 19 + i, 0);
    ASSERT_EQ(extract(frame), 5);
    // Leaves side 1 of the second candidate a single step long, which fitting refuses.
    arSquareTable[1].cornerIndex[2] = arSquareTable[1].cornerIndex[1] + 1;
    int count = 5;
    arMarker* markers = arMarkerDescribe(frame.data(), arSquareTable, &count);
    ASSERT_EQ(count, 4);
    // The survivors close up without a gap: marker 1 now comes from candidate 2, so a marker's
    // index no longer equals its candidate's.
    const int kept[] = {0, 2, 3, 4};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(markers[i].area, arSquareTable[kept[i]].area);
        EXPECT_EQ(markers[i].centre[0], arSquareTable[kept[i]].centre[0]);
    }
}

// Every path fits the same lines and corners, bit for bit: random
// quadrilateral contours under random lens distortion, with sides of every
// length modulo the vector widths, and contours that pass through the
// distortion centre (where the scalar function takes over).
TEST(MarkerLines, EveryPathFitsTheSameLines)
{
    const std::vector<int> paths = availableLabelPaths();
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> spot(-150, 150);
    std::vector<int32_t> xs, ys;
    for (int round = 0; round < 300; round++) {
        // The centre is moved by whole pixels only, so that a rounded contour point can fall
        // exactly on it.
        const double distortion[4] = {320.0 + (int)(spot(rng) / 10), 240.0 + (int)(spot(rng) / 10),
                                      std::fabs(spot(rng)) / 2, 1.0 + std::fabs(spot(rng)) / 1000};
        double v[4][2];
        for (int k = 0; k < 4; k++) {
            v[k][0] = distortion[0] + spot(rng);
            v[k][1] = distortion[1] + spot(rng);
        }
        // Every fourth contour has its first side run through the centre.
        if (round % 4 == 0) {
            // Mirrors vertex 0 through the centre, which becomes the middle of side 0. With 40
            // steps, the point at t = 20 lands on it.
            v[1][0] = 2 * distortion[0] - v[0][0];
            v[1][1] = 2 * distortion[1] - v[0][1];
        }
        int32_t corner[5];
        walkQuad(v, 90, rng, xs, ys, corner);

        double firstLines[4][3], firstCorners[4][2];
        int firstResult = 0;
        for (int path : paths) {
            ASSERT_EQ(arPathSet(path), 0);
            // Cleared because a refused fit may leave entries unwritten, and the byte comparison
            // below covers the whole arrays either way.
            double lines[4][3] = {}, corners[4][2] = {};
            const int result =
                arMarkerFitLinesWith(distortion, xs.data(), ys.data(), corner, lines, corners);
            // The first path serves as the reference for the rest. A random contour may be
            // refused, as long as every path refuses it alike.
            if (path == paths[0]) {
                firstResult = result;
                std::memcpy(firstLines, lines, sizeof lines);
                std::memcpy(firstCorners, corners, sizeof corners);
                continue;
            }
            const std::string what =
                "round " + std::to_string(round) + " path " + std::to_string(path);
            EXPECT_EQ(result, firstResult) << what;
            // Comparing bytes is stricter than comparing values: it also tells 0.0 from -0.0.
            EXPECT_EQ(0, std::memcmp(lines, firstLines, sizeof lines)) << what;
            EXPECT_EQ(0, std::memcmp(corners, firstCorners, sizeof corners)) << what;
        }
    }
    arPathSet(AR_PATH_AUTO);
}

// A strong lens (pull factors the calibration tool accepts for wide-angle
// cameras) is where undistortion rounds differently if a path reorders its
// arithmetic: every path must still fit the same bits, on sides of odd and
// even length around the whole frame.
TEST(MarkerLines, EveryPathFitsTheSameLinesUnderAStrongLens)
{
    const std::vector<int> paths = availableLabelPaths();
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> spot(-230, 230);
    std::vector<int32_t> xs, ys;
    for (double factor : {90.0, 120.0, 150.0}) {
        const double distortion[4] = {320.0, 240.0, factor, 1.003};
        for (int round = 0; round < 100; round++) {
            // The centre stays within about 77 by 58 pixels of the middle and r runs from 20 to
            // 135, so every contour lies inside a 640 x 480 frame. The start angle of up to 5.75
            // radians either way covers all orientations.
            const double cx = 320 + spot(rng) / 3, cy = 240 + spot(rng) / 4;
            const double r = 20 + std::fabs(spot(rng)) / 2, a0 = spot(rng) / 40;
            xs.clear();
            ys.clear();
            int32_t corner[5];
            for (int k = 0; k < 4; k++) {
                corner[k] = (int32_t)xs.size();
                const double a = a0 + k * 1.5707963, b = a + 1.5707963;
                // Four successive lengths from (int)r on, so odd and even point counts both occur
                // at any radius.
                const int steps = (int)r + (int)(rng() % 4);
                for (int t = 0; t < steps; t++) {
                    const double f = (double)t / steps;
                    xs.push_back(
                        (int32_t)std::lround(cx + r * ((1 - f) * std::cos(a) + f * std::cos(b))));
                    ys.push_back(
                        (int32_t)std::lround(cy + r * ((1 - f) * std::sin(a) + f * std::sin(b))));
                }
            }
            corner[4] = (int32_t)xs.size();
            xs.push_back(xs[0]);
            ys.push_back(ys[0]);
            double first[4][3] = {}, firstCorners[4][2] = {};
            for (int path : paths) {
                ASSERT_EQ(arPathSet(path), 0);
                double lines[4][3] = {}, corners[4][2] = {};
                // Unlike the random quadrilaterals above, these are true squares with at least 20
                // steps a side, so a refused fit is an error here.
                ASSERT_EQ(
                    arMarkerFitLinesWith(distortion, xs.data(), ys.data(), corner, lines, corners),
                    0);
                if (path == paths[0]) {
                    std::memcpy(first, lines, sizeof lines);
                    std::memcpy(firstCorners, corners, sizeof corners);
                    continue;
                }
                const std::string what = "factor " + std::to_string(factor) + " round " +
                                         std::to_string(round) + " path " + std::to_string(path);
                EXPECT_EQ(0, std::memcmp(lines, first, sizeof lines)) << what;
                EXPECT_EQ(0, std::memcmp(corners, firstCorners, sizeof corners)) << what;
            }
        }
    }
    arPathSet(AR_PATH_AUTO);
}

// Each side's line is the general analysis' first axis through the mean, to
// the last bit, though fitting solves the 2 x 2 problem on its own (no lens
// pull, so the undistortion is the camera function's on every point).
TEST(MarkerLines, LinesAreTheGeneralAnalysisToTheBit)
{
    std::mt19937 rng(12);
    std::uniform_real_distribution<double> spot(-200, 200);
    const double distortion[4] = {320.0, 240.0, 0.0, 1.003};
    std::vector<int32_t> xs, ys;
    for (int round = 0; round < 200; round++) {
        double v[4][2];
        for (int k = 0; k < 4; k++) {
            v[k][0] = 320 + spot(rng);
            v[k][1] = 240 + spot(rng) * 0.75;
        }
        int32_t corner[5];
        walkQuad(v, 120, rng, xs, ys, corner);
        double lines[4][3], corners[4][2];
        // A refused quadrilateral has no complete set of lines to compare.
        if (arMarkerFitLinesWith(distortion, xs.data(), ys.data(), corner, lines, corners) < 0)
            continue;
        for (int i = 0; i < 4; i++) {
            // The side without about 5 % at either end, as fitting takes it.
            const double w = (corner[i + 1] - corner[i] + 1) * 0.05 + 0.5;
            const int first = (int)(corner[i] + w), last = (int)(corner[i + 1] - w);
            arMat* points = arMatCreate(last - first + 1, 2);
            for (int j = first; j <= last; j++)
                arCameraObservedToIdeal(distortion, xs[j], ys[j], &AR_MAT(points, j - first, 0),
                                        &AR_MAT(points, j - first, 1));
            double axesData[4], sharesData[2], meanData[2];
            arMat axes = {axesData, 2, 2};
            arVec shares = {sharesData, 2}, mean = {meanData, 2};
            ASSERT_EQ(arMatPrincipalComponents(points, &axes, &shares, &mean), 0);
            arMatDestroy(points);
            // Turns the axis direction (dx, dy) into the normal (dy, -dx). A side along (1, 0)
            // gets the normal (0, -1) and the constant mean y, so the mean lies on the line. The
            // axis' sign matters too, since an opposite one would fail the byte comparison.
            const double a = AR_MAT(&axes, 0, 1), b = -AR_MAT(&axes, 0, 0);
            const double expected[3] = {a, b, -(a * mean.data[0] + b * mean.data[1])};
            EXPECT_EQ(0, std::memcmp(lines[i], expected, sizeof expected))
                << "round " << round << " side " << i;
        }
    }
}
