// Sub-pixel sides: corners against the truth across lens, blur, tilt and
// light; clutter and untrustworthy edges; the drivers in both modes.
#include <cstring>

#include "detect/edge_refine.h"
#include "precise_fixture.h"

namespace precise_test {
namespace {

struct Condition {
    const char* name;
    double rotX, rotY, rotZ, tx, ty, tz;  // pose (degrees, mm)
    double blur, noise, gradient;
    double lens;  // lens term as a multiple of the shipped camera's
};

const Condition kConditions[] = {
    {"straight on, sharp", 0, 0, 10, 0, 0, 400, 0.0, 0.0, 0.0, 1},
    {"tilted 55 degrees, mild blur", 55, 10, 30, 20, -10, 500, 0.7, 2.0, 0.0, 1},
    {"blur 2 px and noise 4", 20, -15, 70, -30, 20, 450, 2.0, 4.0, 0.0, 1},
    {"uneven light", 30, 20, 5, 40, 30, 500, 0.5, 2.0, 0.5, 1},
    {"strong lens, near the frame corner", 15, -10, 20, -130, -95, 500, 0.5, 2.0, 0.0, 4},
    {"far, 90 cm", 30, 0, 45, 0, 0, 900, 0.5, 2.0, 0.0, 1},
};

TEST_F(Precise, RefinedCornersLandOnThePrintedCorners) {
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
        arMarker* markers;
        int count;
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        const arMarker* m = markerAt(markers, count, truth);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->patternId, patternId);
        double mean, worst;
        cornerError(*m, truth, &mean, &worst);
        EXPECT_LT(mean, 0.12);
        EXPECT_LT(worst, 0.25);
        for (int i = 0; i < 4; i++) EXPECT_NEAR(std::hypot(m->lines[i][0], m->lines[i][1]), 1.0, 1e-12);
    }
}

// Lines through the true corners, moved `inward` pixels towards the centre,
// as the described fit leaves them.
void startingLines(const arSynthTruth& truth, double inward, double lines[4][3], double corners[4][2]) {
    double cx = 0, cy = 0;
    for (int k = 0; k < 4; k++) cx += truth.ideal[k][0] / 4, cy += truth.ideal[k][1] / 4;
    for (int i = 0; i < 4; i++) {
        const double* a = truth.ideal[i];
        const double* b = truth.ideal[(i + 1) % 4];
        double nx = b[1] - a[1], ny = a[0] - b[0];
        const double l = std::hypot(nx, ny);
        nx /= l, ny /= l;
        if (nx * (a[0] - cx) + ny * (a[1] - cy) < 0) nx = -nx, ny = -ny;  // outward
        lines[i][0] = nx;
        lines[i][1] = ny;
        lines[i][2] = -(nx * a[0] + ny * a[1]) + inward;
    }
    for (int i = 0; i < 4; i++) {
        const double* p = lines[(i + 3) % 4];
        const double* q = lines[i];
        const double d = p[0] * q[1] - q[0] * p[1];
        corners[i][0] = (p[1] * q[2] - q[1] * p[2]) / d;
        corners[i][1] = (q[0] * p[2] - p[0] * q[2]) / d;
    }
}

void paintDisc(std::vector<uint8_t>& frame, int width, int height, double x, double y, double r) {
    for (int py = 0; py < height; py++)
        for (int px = 0; px < width; px++)
            if (std::hypot(px - x, py - y) <= r) std::memset(&frame[(static_cast<size_t>(py) * width + px) * 4], 20, 3);
}

TEST_F(Precise, ClutterTouchingASideDoesNotPullItAndAnUnclearSideKeepsItsFit) {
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
    const double radius = std::hypot(b[0] - a[0], b[1] - a[1]) / 14;
    paintDisc(frame, w, h, mx + (mx - cx) / out * (radius - 1), my + (my - cy) / out * (radius - 1), radius);
    // Side 2 blacked out all along its outside: no paper, no edge to trust.
    const double* c = truth.observed[2];
    const double* d = truth.observed[3];
    for (int k = 0; k <= 40; k++) {
        const double t = k / 40.0;
        const double px = c[0] + t * (d[0] - c[0]), py = c[1] + t * (d[1] - c[1]);
        const double ox = (c[0] + d[0]) / 2 - cx, oy = (c[1] + d[1]) / 2 - cy, ol = std::hypot(ox, oy);
        paintDisc(frame, w, h, px + ox / ol * 8, py + oy / ol * 8, 9);
    }

    double lines[4][3], corners[4][2];
    startingLines(truth, 0.8, lines, corners);
    double before[4][3];
    std::memcpy(before, lines, sizeof before);
    EXPECT_EQ(arMarkerRefineEdges(frame.data(), w, h, camera.distortion, 4.0, 16.0, lines, corners), 3);
    EXPECT_EQ(0, std::memcmp(lines[2], before[2], sizeof lines[2]));
    // The true corners lie on side 0 (corners 0 and 1) whatever the blob.
    for (int k = 0; k < 2; k++)
        EXPECT_LT(std::fabs(lines[0][0] * truth.ideal[k][0] + lines[0][1] * truth.ideal[k][1] + lines[0][2]), 0.06) << k;
    for (int side : {1, 3}) {
        for (int k : {side, (side + 1) % 4})
            EXPECT_LT(std::fabs(lines[side][0] * truth.ideal[k][0] + lines[side][1] * truth.ideal[k][1] + lines[side][2]),
                      0.06)
                << side << " " << k;
    }

    // Nothing to refine from: no frame, a blank frame.
    std::vector<uint8_t> blank(frame.size(), 200);
    EXPECT_EQ(arMarkerRefineEdges(nullptr, w, h, camera.distortion, 4.0, 16.0, lines, corners), 0);
    std::memcpy(before, lines, sizeof before);
    EXPECT_EQ(arMarkerRefineEdges(blank.data(), w, h, camera.distortion, 4.0, 16.0, lines, corners), 0);
    EXPECT_EQ(0, std::memcmp(lines, before, sizeof before));
}

TEST_F(Precise, DriversWorkInBothModesAndTheDescribedResultComesBackUnchanged) {
    double pose[3][4];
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
    const arMarker described = markers[0];

    setPrecise(1);
    // With history: found, then held for two frames once it is gone.
    const int expected[] = {1, 1, 1, 0};
    for (int t = 0; t < 4; t++) {
        ASSERT_EQ(arMarkerDetect(t == 0 ? frame.data() : empty.data(), 100, &markers, &count), 0);
        ASSERT_EQ(count, expected[t]) << t;
        if (count == 0) continue;
        EXPECT_EQ(markers[0].patternId, patternId);
        double mean, worst;
        cornerError(markers[0], truth, &mean, &worst);
        EXPECT_LT(mean, 0.12) << t;
    }
    // Both cameras of a pair.
    arCurrentCameraPair.width = camera.width;
    arCurrentCameraPair.height = camera.height;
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
    EXPECT_EQ(0, std::memcmp(&markers[0], &described, sizeof described));
}

}  // namespace
}  // namespace precise_test
