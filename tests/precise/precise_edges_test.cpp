// Sub-pixel sides: corners against the truth across lens, blur, tilt and
// light; clutter and untrustworthy edges; the drivers in both modes.
#include <cstring>

#include "detect/edge_refine.h"
#include "precise_fixture.h"

namespace precise_test {
namespace {

// Renders markers of known geometry, lets the detector find them and measures in pixels how far
// the refined sides and corners lie from the truth. Most tests run a frame through
// arMarkerDetectPlain; one calls arMarkerRefineEdges directly on hand-made lines, and one also
// covers the history and pair drivers. The mode and the camera are set before a frame is drawn and
// detected. Fitted lines and corners are compared with truth.ideal, while anything painted into a
// frame is placed by truth.observed, because the frame holds the lens-distorted picture.
struct Condition {
    const char* name;
    double rotX, rotY, rotZ, tx, ty, tz;  // pose (degrees, mm)
    double blur, noise, gradient;
    double lens;  // lens term as a multiple of the shipped camera's
};

// Rows are filled by position, so a new field in the struct must be added to each row in the same
// place. Five rows keep the shipped lens (factor 1); the near-corner row multiplies its term by 4.
const Condition kConditions[] = {
    {"straight on, sharp", 0, 0, 10, 0, 0, 400, 0.0, 0.0, 0.0, 1},
    {"tilted 55 degrees, mild blur", 55, 10, 30, 20, -10, 500, 0.7, 2.0, 0.0, 1},
    {"blur 2 px and noise 4", 20, -15, 70, -30, 20, 450, 2.0, 4.0, 0.0, 1},
    {"uneven light", 30, 20, 5, 40, 30, 500, 0.5, 2.0, 0.5, 1},
    {"strong lens, near the frame corner", 15, -10, 20, -130, -95, 500, 0.5, 2.0, 0.0, 4},
    {"far, 90 cm", 30, 0, 45, 0, 0, 900, 0.5, 2.0, 0.0, 1},
};

TEST_F(Precise, RefinedCornersLandOnThePrintedCorners)
{
    setPrecise(1);
    for (const Condition& c : kConditions) {
        SCOPED_TRACE(c.name);
        arCameraParam lens = shipped;
        lens.distortion[2] *= c.lens;
        useCamera(lens);
        double pose[3][4];
        arSynthMakePose(c.rotX * kDeg, c.rotY * kDeg, c.rotZ * kDeg, c.tx, c.ty, c.tz, pose);
        arSynthTruth truth;
        std::vector<uint8_t> frame = render(pose, c.blur, c.noise, c.gradient, &truth);
        ASSERT_EQ(truth.inside, 1);
        const arMarker* m;
        expectNamedWithin(frame, truth, 0.12, 0.25, &m);
        ASSERT_NE(m, nullptr);
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(std::hypot(m->lines[i][0], m->lines[i][1]), 1.0, 1e-12);
    }
}

// Lines through the true corners, moved `inward` pixels towards the centre,
// as the described fit leaves them.
void startingLines(const arSynthTruth& truth, double inward, double lines[4][3],
                   double corners[4][2])
{
    double cx = 0, cy = 0;
    for (int k = 0; k < 4; k++) cx += truth.ideal[k][0] / 4, cy += truth.ideal[k][1] / 4;
    for (int i = 0; i < 4; i++) {
        const double* a = truth.ideal[i];
        const double* b = truth.ideal[(i + 1) % 4];
        // The edge (dx, dy) turned by a quarter gives the normal (dy, -dx). Which side it points
        // to depends on the corner order, so the centre decides the sign below.
        double nx = b[1] - a[1], ny = a[0] - b[0];
        const double l = std::hypot(nx, ny);
        nx /= l, ny /= l;
        if (nx * (a[0] - cx) + ny * (a[1] - cy) < 0) nx = -nx, ny = -ny;  // outward
        lines[i][0] = nx;
        lines[i][1] = ny;
        // With an outward normal, adding to the constant moves the line inwards. For a side along
        // y = 0 with the centre at y = 5, the normal is (0, -1) and inward 0.8 gives -y + 0.8 = 0,
        // the line y = 0.8.
        lines[i][2] = -(nx * a[0] + ny * a[1]) + inward;
    }
    // Corner i is where side i - 1 meets side i, solved by Cramer's rule. This needs its own loop
    // because corner 0 already uses side 3. The divisor d is zero only for parallel sides, which
    // neighbouring sides of a square seen in perspective are not.
    for (int i = 0; i < 4; i++) {
        const double* p = lines[(i + 3) % 4];
        const double* q = lines[i];
        const double d = p[0] * q[1] - q[0] * p[1];
        corners[i][0] = (p[1] * q[2] - q[1] * p[2]) / d;
        corners[i][1] = (q[0] * p[2] - p[0] * q[2]) / d;
    }
}

void paintDisc(std::vector<uint8_t>& frame, int width, int height, double x, double y, double r)
{
    // Visiting just the pixels that exist clips the disc at the frame border. Three of the four
    // bytes of a pixel are set and the fourth is kept; since the level is constant, overlapping
    // discs do no harm.
    for (int py = 0; py < height; py++)
        for (int px = 0; px < width; px++)
            if (std::hypot(px - x, py - y) <= r)
                std::memset(&frame[(static_cast<size_t>(py) * width + px) * 4], 20, 3);
}

// Each side has its own role: side 0 gets a blob, side 2 loses its edge, and sides 1 and 3 stay
// untouched as the control.
TEST_F(Precise, ClutterTouchingASideDoesNotPullItAndAnUnclearSideKeepsItsFit)
{
    double pose[3][4];
    arSynthMakePose(10 * kDeg, 0, 0, 0, 0, 400, pose);
    arSynthTruth truth;
    std::vector<uint8_t> frame = render(pose, 0.5, 2.0, 0.0, &truth);
    const int w = camera.width, h = camera.height;
    // A dark blob overlapping side 0 from outside, a seventh of the side long.
    const double* a = truth.observed[0];
    const double* b = truth.observed[1];
    double mx = (a[0] + b[0]) / 2, my = (a[1] + b[1]) / 2, cx = 0, cy = 0;
    for (int k = 0; k < 4; k++) cx += truth.observed[k][0] / 4, cy += truth.observed[k][1] / 4;
    const double out = std::hypot(mx - cx, my - cy);
    // For a side of 140 pixels the radius is 10 and the centre lies 9 pixels beyond the midpoint,
    // so the blob reaches about 1 pixel across the edge and joins the marker's own dark border.
    const double radius = std::hypot(b[0] - a[0], b[1] - a[1]) / 14;
    paintDisc(frame, w, h, mx + (mx - cx) / out * (radius - 1), my + (my - cy) / out * (radius - 1),
              radius);
    // Side 2 blacked out all along its outside: no paper, no edge to trust.
    const double* c = truth.observed[2];
    const double* d = truth.observed[3];
    // 41 discs, a fortieth of the side apart, overlap into one band. Radius 9 around a centre 8
    // pixels out covers from about 1 pixel inside the edge to 17 pixels outside it.
    for (int k = 0; k <= 40; k++) {
        const double t = k / 40.0;
        const double px = c[0] + t * (d[0] - c[0]), py = c[1] + t * (d[1] - c[1]);
        const double ox = (c[0] + d[0]) / 2 - cx, oy = (c[1] + d[1]) / 2 - cy,
                     ol = std::hypot(ox, oy);
        paintDisc(frame, w, h, px + ox / ol * 8, py + oy / ol * 8, 9);
    }

    double lines[4][3], corners[4][2];
    // The start is 0.8 pixels off, well above the 0.06 allowed below, so a side that is merely
    // left alone cannot pass as refined.
    startingLines(truth, 0.8, lines, corners);
    double before[4][3];
    std::memcpy(before, lines, sizeof before);
    // The result counts the sides that were replaced: 0, 1 and 3. Side 2 must keep its starting
    // line bit for bit, which the memcmp checks.
    EXPECT_EQ(arMarkerRefineEdges(frame.data(), w, h, camera.distortion, 4.0, 16.0, lines, corners),
              3);
    EXPECT_EQ(0, std::memcmp(lines[2], before[2], sizeof lines[2]));
    // The true corners lie on side 0 (corners 0 and 1) whatever the blob.
    for (int k = 0; k < 2; k++)
        EXPECT_LT(std::fabs(lines[0][0] * truth.ideal[k][0] + lines[0][1] * truth.ideal[k][1] +
                            lines[0][2]),
                  0.06)
            << k;
    // Side i runs from corner i to corner i + 1, wrapping round, so side 3 is checked at corners 3
    // and 0.
    for (int side : {1, 3}) {
        for (int k : {side, (side + 1) % 4})
            EXPECT_LT(std::fabs(lines[side][0] * truth.ideal[k][0] +
                                lines[side][1] * truth.ideal[k][1] + lines[side][2]),
                      0.06)
                << side << " " << k;
    }

    // Nothing to refine from: no frame, a blank frame.
    std::vector<uint8_t> blank(frame.size(), 200);
    EXPECT_EQ(arMarkerRefineEdges(nullptr, w, h, camera.distortion, 4.0, 16.0, lines, corners), 0);
    // The lines now hold refined values, so the snapshot is taken again; compared with the old
    // one, the check below would fail even if the blank frame changed nothing.
    std::memcpy(before, lines, sizeof before);
    EXPECT_EQ(arMarkerRefineEdges(blank.data(), w, h, camera.distortion, 4.0, 16.0, lines, corners),
              0);
    EXPECT_EQ(0, std::memcmp(lines, before, sizeof before));
}

// Light notches cut 2 px deep into the border at side 0, each across one
// profile: their crossings are clear edges, 2 px inside the printed one,
// which only the line fit's second look can drop.
TEST_F(Precise, NotchesInTheBorderAtASideDoNotPullIt)
{
    double pose[3][4];
    arSynthMakePose(10 * kDeg, 0, 0, 0, 0, 400, pose);
    arSynthTruth truth;
    std::vector<uint8_t> frame = render(pose, 0.5, 2.0, 0.0, &truth);
    const int w = camera.width, h = camera.height;
    const double* a = truth.observed[0];
    const double* b = truth.observed[1];
    const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
    const double ux = (b[0] - a[0]) / length, uy = (b[1] - a[1]) / length;
    double cx = 0, cy = 0;
    for (int k = 0; k < 4; k++) cx += truth.observed[k][0] / 4, cy += truth.observed[k][1] / 4;
    double nx = -uy, ny = ux;  // inward
    if (nx * (cx - a[0]) + ny * (cy - a[1]) < 0) nx = -nx, ny = -ny;
    // Where the 16 profiles of a side this long cross it: profiles 3 and 11.
    for (int j : {3, 11}) {
        const double along = (0.08 + 0.84 * (j + 0.5) / 16) * length;
        for (int py = 0; py < h; py++)
            for (int px = 0; px < w; px++) {
                const double s = (px - a[0]) * ux + (py - a[1]) * uy;
                const double d = (px - a[0]) * nx + (py - a[1]) * ny;
                if (std::fabs(s - along) <= 1.5 && d >= -0.5 && d <= 2.0)
                    std::memset(&frame[(static_cast<size_t>(py) * w + px) * 4], 200, 3);
            }
    }

    double lines[4][3], corners[4][2];
    startingLines(truth, 0.8, lines, corners);
    ASSERT_GE(length, 40.0);
    EXPECT_EQ(arMarkerRefineEdges(frame.data(), w, h, camera.distortion, 4.0, 16.0, lines, corners),
              4);
    for (int k = 0; k < 2; k++)
        EXPECT_LT(std::fabs(lines[0][0] * truth.ideal[k][0] + lines[0][1] * truth.ideal[k][1] +
                            lines[0][2]),
                  0.06)
            << k;
}

TEST_F(Precise, DriversWorkInBothModesAndTheDescribedResultComesBackUnchanged)
{
    double pose[3][4];
    // A plain background leaves our marker as the only square, which is why the counts are exact
    // and markers[0] can be read directly.
    background = AR_SYNTH_BACKGROUND_PLAIN;
    arSynthMakePose(25 * kDeg, -10 * kDeg, 0.3, 10, 0, 450, pose);
    arSynthTruth truth;
    const std::vector<uint8_t> frame = render(pose, 0.5, 2.0, 0.0, &truth);
    std::vector<uint8_t> empty(frame.size(), 180);
    arMarker* markers;
    int count;

    setPrecise(0);
    ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
    ASSERT_EQ(count, 1);
    // Copied by value, because later detections set the pointer anew while this result is needed
    // at the end of the test.
    const arMarker described = markers[0];

    setPrecise(1);
    // With history: found, then held for two frames once it is gone.
    const int expected[] = {1, 1, 1, 0};
    for (int t = 0; t < 4; t++) {
        ASSERT_EQ(arMarkerDetect(t == 0 ? frame.data() : empty.data(), 100, &markers, &count), 0);
        ASSERT_EQ(count, expected[t]) << t;
        // At t = 3 the list is empty, so there is no markers[0] to read. The held frames before it
        // must meet the same corner limit as the frame where the marker was seen.
        if (count == 0) continue;
        EXPECT_EQ(markers[0].patternId, patternId);
        double mean, worst;
        cornerError(markers[0], truth, &mean, &worst);
        EXPECT_LT(mean, 0.12) << t;
    }
    // Both cameras of a pair.
    arCurrentCameraPair.width = camera.width;
    arCurrentCameraPair.height = camera.height;
    // Both cameras get the same lens terms, so one frame and one truth serve for either side.
    std::memcpy(arCurrentCameraPair.firstDistortion, camera.distortion, sizeof camera.distortion);
    std::memcpy(arCurrentCameraPair.secondDistortion, camera.distortion, sizeof camera.distortion);
    for (int side : {1, 0}) {
        ASSERT_EQ(arMarkerPairDetect(frame.data(), 100, &markers, &count, side), 0);
        ASSERT_EQ(count, 1) << side;
        double mean, worst;
        cornerError(markers[0], truth, &mean, &worst);
        EXPECT_LT(mean, 0.12) << side;
        EXPECT_EQ(markers[0].patternId, patternId);
        ASSERT_EQ(arMarkerPairDetectPlain(frame.data(), 100, &markers, &count, side), 0);
        EXPECT_EQ(count, 1);
    }

    setPrecise(0);
    ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
    ASSERT_EQ(count, 1);
    // Compares the whole struct byte by byte: the precise runs in between must leave nothing
    // behind that changes the other mode's result.
    EXPECT_EQ(0, std::memcmp(&markers[0], &described, sizeof described));
}

// A small marker (about 30 px) drawn alone and again with dark squares of the
// same plane just beyond its white margin: the refined corners stay put. In
// a board of cells half as wide, each side has dark beyond one half and paper
// beyond the other.
TEST_F(Precise, DarkSquaresBeyondTheMarginDoNotMoveTheCorners)
{
    setPrecise(1);
    background = AR_SYNTH_BACKGROUND_PLAIN;
    uint8_t black[3] = {0, 0, 0};
    // A single black pixel serves as the picture of every dark square; the squares share this
    // pointer, so it is freed after the last scene.
    arSynthPicture* ink = arSynthPictureFromRgb(black, 1, 1);
    ASSERT_NE(ink, nullptr);
    struct Case {
        const char* name;
        double margin;        // mm; the marker is 80 mm wide, about 30 px here
        bool chessboard;      // otherwise one square beside side 0 only
        bool halves = false;  // cells half as wide, the marker in place of the central four
    };
    const Case cases[] = {
        {"one square, 15 mm margin", 15, false},
        {"chessboard, 12 mm margin", 12, true},
        {"chessboard, 7 mm margin", 7, true},
        {"half cells, 6 mm margin", 6, true, true},
    };
    double pose[3][4];
    arSynthMakePose(20 * kDeg, -10 * kDeg, 25 * kDeg, 30, -20, 1850, pose);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cell is the marker plus its margin on both sides, 80 + 2 * 15 = 110 mm in the first
        // case, so a neighbouring square starts exactly where the margin ends.
        const double cell = 80 + 2 * c.margin;
        std::vector<arSynthMarker> scene;
        for (int j = -1; j <= 1 && !c.halves; j++)
            for (int i = -1; i <= 1; i++) {
                // Cells with an even i + j are dropped, the marker's own and the diagonal ones,
                // which leaves the four that share a side with it. Without the chessboard just i =
                // 0, j = 1 remains.
                if ((i + j) % 2 == 0 || (!c.chessboard && !(i == 0 && j == 1))) continue;
                arSynthMarker square = {ink, cell, 0.0, {}, 1};
                for (int r = 0; r < 3; r++) {
                    for (int k = 0; k < 3; k++) square.pose[r][k] = pose[r][k];
                    // Moves the centre along the first two columns of the rotation, the marker's
                    // own x and y axes, so the square stays in the marker's plane at any tilt.
                    square.pose[r][3] = pose[r][3] + pose[r][0] * i * cell + pose[r][1] * j * cell;
                }
                scene.push_back(square);
            }
        for (int j = -2; j <= 1 && c.halves; j++)
            for (int i = -2; i <= 1; i++) {
                // The central four cells are left to the marker. With a 6 mm margin the cell is 92
                // mm and a half cell 46 mm: i = -2 is centred at -69 and ends at -46, right at the
                // margin's edge.
                if ((i + j + 4) % 2 == 0 || ((i == -1 || i == 0) && (j == -1 || j == 0))) continue;
                arSynthMarker square = {ink, cell / 2, 0.0, {}, 1};
                const double x = (i + 0.5) * cell / 2, y = (j + 0.5) * cell / 2;
                for (int r = 0; r < 3; r++) {
                    for (int k = 0; k < 3; k++) square.pose[r][k] = pose[r][k];
                    square.pose[r][3] = pose[r][3] + pose[r][0] * x + pose[r][1] * y;
                }
                scene.push_back(square);
            }
        arSynthMarker marker = {picture, 80.0, c.margin, {}};
        for (int r = 0; r < 3; r++)
            for (int k = 0; k < 4; k++) marker.pose[r][k] = pose[r][k];
        // The marker must go in last: layout 0 draws scene.back() alone, and truths.back() is then
        // the marker's truth in both layouts.
        scene.push_back(marker);
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.backgroundLevel = 200;
        options.blurSigma = 0.6;
        options.noiseSigma = 2.0;
        double corners[2][4][2];
        for (int layout = 0; layout < 2; layout++) {
            const arSynthMarker* first = layout ? scene.data() : &scene.back();
            const int count = layout ? static_cast<int>(scene.size()) : 1;
            std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
            std::vector<arSynthTruth> truths(count);
            ASSERT_EQ(arSynthRender(frame.data(), camera.width, camera.height, &camera, first,
                                    count, &options, truths.data()),
                      0);
            arMarker* markers;
            int found;
            ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &found), 0);
            const arMarker* m = markerAt(markers, found, truths.back());
            ASSERT_NE(m, nullptr) << layout;
            double mean, worst;
            cornerError(*m, truths.back(), &mean, &worst);
            EXPECT_LT(mean, 0.15) << layout;
            // Saved before the next layout's detection replaces the markers.
            std::memcpy(corners[layout], m->corners, sizeof corners[layout]);
        }
        // Compared index by index, so both layouts have to list the corners in the same order. An
        // error common to both cancels out here, leaving the shift that the neighbours cause.
        for (int k = 0; k < 4; k++)
            EXPECT_LT(std::hypot(corners[1][k][0] - corners[0][k][0],
                                 corners[1][k][1] - corners[0][k][1]),
                      0.08)
                << k;
    }
    arSynthPictureFree(ink);
}

// Squares unlike every loaded pattern skip the edge search to save time; with
// no pattern loaded, the refined corners are all a square is good for, so
// every square still gets them (ours and one with a blank picture).
TEST_F(Precise, WithoutPatternsEverySquareStillGetsRefinedCorners)
{
    setPrecise(1);
    arSynthPicture* blank = arSynthPictureCreate(64, 64);
    ASSERT_NE(blank, nullptr);
    // The pattern is shared by the whole suite, so it has to be loaded again before the test ends;
    // the new id is stored because it need not equal the old one.
    ASSERT_EQ(arPatternFree(patternId), 1);
    double pose[3][4];
    arSynthMakePose(25 * kDeg, -10 * kDeg, 20 * kDeg, 10, -5, 450, pose);
    const arSynthPicture* arts[] = {picture, blank};
    for (const arSynthPicture* art : arts) {
        SCOPED_TRACE(art == blank ? "blank picture" : "our picture");
        arSynthTruth truth;
        std::vector<uint8_t> frame = render(pose, 0.5, 2.0, 0.0, &truth, art);
        arMarker* markers;
        int count;
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        const arMarker* m = markerAt(markers, count, truth);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->patternId, -1);
        double mean, worst;
        // Works without an identified pattern, since cornerError finds the turn from the truth and
        // not from the marker's direction.
        cornerError(*m, truth, &mean, &worst);
        EXPECT_LT(mean, 0.12);
    }
    arSynthPictureFree(blank);
    patternId = arPatternLoad("Data/patt.tolv");
    ASSERT_GE(patternId, 0);
}

}  // namespace
}  // namespace precise_test
