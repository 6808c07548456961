// Marker transform, generic point entries and the refinement on exact data,
// and every way an estimate can fail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "camera/distortion.h"
#include "detect/label.h"
#include "pose/angles.h"
#include "pose/pose.h"
#include "pose/refine.h"
#include "pose/solve.h"
#include "pose_fixture.h"
#include "tests/detect/label_paths.h"

namespace {

using posefix::rotationGap;
using posefix::translationGap;

class PoseTest : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = arCurrentCamera;
        arCurrentCamera = posefix::pinhole();
        arPoseCornerSpace = 1;
    }
    void TearDown() override
    {
        arCurrentCamera = saved_;
        arPoseCornerSpace = 1;
    }
    arCameraParam saved_;
};

// Known pose -> exact corners and edges -> pose, for oblique and square-on
// views at 30-60 cm and every direction.
TEST_F(PoseTest, MarkerRoundTrip)
{
    const double poses[][6] = {
        {0.6, 0.2, 0.3, 30, -20, 450}, {-0.4, 0.7, -1.2, -60, 40, 600},
        {0.9, -0.3, 2.5, 10, 10, 350}, {0.2, 0.1, -2.9, 80, -50, 300},
        {0, 0, 0.5, 0, 0, 400},
    };
    for (const auto& p : poses) {
        double truth[3][4];
        posefix::makePose(p[0], p[1], p[2], p[3], p[4], p[5], truth);
        for (int d = 0; d < 4; d++) {
            SCOPED_TRACE(testing::Message() << "pose " << p[0] << " direction " << d);
            arMarker mk = posefix::exactMarker(arCurrentCamera.matrix, truth, 80, d);
            double T[3][4] = {};
            const double centre[2] = {0, 0};
            double error = arPoseFromMarker(&mk, centre, 80.0, T);
            ASSERT_GE(error, 0.0);
            EXPECT_LT(error, 1e-9);
            EXPECT_LT(rotationGap(T, truth), 1e-6);
            EXPECT_LT(translationGap(T, truth), 1e-6);
        }
    }
}

// A pattern whose centre is off the model origin: the refinement works on the
// centred square and the translation is carried back to the model origin.
TEST_F(PoseTest, OffCentrePatternGivesTheModelOrigin)
{
    double truth[3][4];
    posefix::makePose(0.5, -0.3, 0.8, 20, 30, 500, truth);
    const double centre[2] = {10, 5};
    arMarker mk = posefix::exactMarker(arCurrentCamera.matrix, truth, 80, 1, centre[0], centre[1]);
    double T[3][4];
    ASSERT_GE(arPoseFromMarker(&mk, centre, 80.0, T), 0.0);
    EXPECT_LT(rotationGap(T, truth), 1e-6);
    EXPECT_LT(translationGap(T, truth), 1e-6);

    // The same corners taken as a centred pattern put the origin at the
    // square's middle, R * (10, 5, 0) away.
    double centred[3][4];
    const double zero[2] = {0, 0};
    ASSERT_GE(arPoseFromMarker(&mk, zero, 80.0, centred), 0.0);
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(centred[i][3], T[i][3] + T[i][0] * 10 + T[i][1] * 5, 1e-6);
}

// Three-dimensional model points off the origin in all three coordinates
// (so the correction carries a z offset too), 500 of them: the most one
// estimate takes.
TEST_F(PoseTest, SpatialPointsOffCentre)
{
    double truth[3][4];
    posefix::makePose(0.4, 0.3, -0.6, -15, 25, 550, truth);
    const int n = AR_POSE_POINT_MAX;
    std::vector<double> model(3 * n), screen(2 * n);
    for (int i = 0; i < n; i++) {
        double* m = &model[3 * i];
        m[0] = 30 + 60 * std::sin(1.3 * i);
        m[1] = -20 + 50 * std::cos(0.7 * i);
        m[2] = 25 + 40 * std::sin(0.37 * i + 1);
        posefix::project(arCurrentCamera.matrix, truth, m, &screen[2 * i]);
    }
    double R[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) R[i][j] = truth[i][j];

    double T[3][4];
    double error = arPoseFromPoints(R, reinterpret_cast<const double(*)[2]>(screen.data()),
                                    reinterpret_cast<const double(*)[3]>(model.data()), n, T);
    ASSERT_GE(error, 0.0);
    EXPECT_LT(error, 1e-9);
    EXPECT_LT(rotationGap(T, truth), 1e-6);
    EXPECT_LT(translationGap(T, truth), 1e-6);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_EQ(R[i][j], T[i][j]);  // rotation handed back
}

// With the default corner space the fit compares with observed positions:
// ideal points whose observed image is the exact projection fit exactly.
TEST_F(PoseTest, CornerSpaceConvertsIdealToObserved)
{
    arCurrentCamera.distortion[2] = 40.0;  // barrel
    arCurrentCamera.distortion[3] = 0.98;
    double truth[3][4];
    posefix::makePose(0.5, 0.4, 0.2, 40, -30, 450, truth);
    const double h = 40;
    const double model[4][2] = {{-h, h}, {h, h}, {h, -h}, {-h, -h}};
    double screen[4][2];
    for (int k = 0; k < 4; k++) {
        const double m[3] = {model[k][0], model[k][1], 0};
        double observed[2];
        posefix::project(arCurrentCamera.matrix, truth, m, observed);
        arCameraObservedToIdeal(arCurrentCamera.distortion, observed[0], observed[1], &screen[k][0],
                                &screen[k][1]);
    }
    double R[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) R[i][j] = truth[i][j];
    double T[3][4];
    double error = arPoseFromPlanarPoints(R, screen, model, 4, T);
    EXPECT_LT(error, 1e-6);
    EXPECT_LT(translationGap(T, truth), 1e-3);

    arPoseCornerSpace = 0;  // ideal points taken as they are: a visible misfit
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) R[i][j] = truth[i][j];
    EXPECT_GT(arPoseFromPlanarPoints(R, screen, model, 4, T), 1e-3);
}

// The search moves a rotation that is half a degree off much closer to the
// truth, and the two-camera variant does the same from either camera's
// points. (From several degrees off it stalls about a degree away: the step
// halves whenever the centre wins, so it cannot travel far and end fine.)
TEST_F(PoseTest, RotationSearchConverges)
{
    double truth[3][4];
    posefix::makePose(0.7, -0.2, 1.0, 10, 20, 400, truth);
    const double model[4][3] = {{-40, 40, 0}, {40, 40, 0}, {40, -40, 0}, {-40, -40, 0}};
    double screen[4][2];
    for (int k = 0; k < 4; k++)
        posefix::project(arCurrentCamera.matrix, truth, model[k], screen[k]);
    const double t[3] = {truth[0][3], truth[1][3], truth[2][3]};
    double exact[3][3], a, b, c;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) exact[i][j] = truth[i][j];
    arPoseRotationToAngles(exact, &a, &b, &c);

    double R[3][3];
    arPoseAnglesToRotation(a - 0.01, b + 0.008, c - 0.005, R);
    double found[3][4] = {};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) found[i][j] = R[i][j];
    const double startGap = rotationGap(found, truth);
    double error = arPoseRefineRotation(R, t, arCurrentCamera.matrix, model, screen, 4);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) found[i][j] = R[i][j];
    EXPECT_LT(error, 0.05);
    EXPECT_LT(rotationGap(found, truth), startGap / 4);

    // Pair: the second camera sits 100 units to the right of the first.
    arCameraPairParam pair{};
    std::memcpy(pair.firstMatrix, arCurrentCamera.matrix, sizeof pair.firstMatrix);
    std::memcpy(pair.secondMatrix, arCurrentCamera.matrix, sizeof pair.secondMatrix);
    const double shift[3][4] = {{1, 0, 0, -100}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    std::memcpy(pair.firstToSecond, shift, sizeof shift);
    double G[3][4], second[4][2];
    arPoseProjection(a, b, c, t, shift, pair.secondMatrix, G);
    for (int k = 0; k < 4; k++) {
        const double* m = model[k];
        double z = G[2][0] * m[0] + G[2][1] * m[1] + G[2][2] * m[2] + G[2][3];
        second[k][0] = (G[0][0] * m[0] + G[0][1] * m[1] + G[0][2] * m[2] + G[0][3]) / z;
        second[k][1] = (G[1][0] * m[0] + G[1][1] * m[1] + G[1][2] * m[2] + G[1][3]) / z;
        double first[2];
        posefix::project(arCurrentCamera.matrix, truth, m, first);
        EXPECT_NEAR(second[k][0], first[0] - 700 * 100 / (z), 1e-9);  // same depth, shifted view
    }
    arPoseAnglesToRotation(a - 0.01, b + 0.008, c - 0.005, R);
    error = arPoseRefineRotationStereo(R, t, &pair, model, screen, 4, model, second, 4);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) found[i][j] = R[i][j];
    EXPECT_LT(error, 0.05);
    EXPECT_LT(rotationGap(found, truth), startGap / 4);

    arPoseAnglesToRotation(a - 0.01, b + 0.008, c - 0.005, R);
    error = arPoseRefineRotationStereo(R, t, &pair, nullptr, nullptr, 0, model, second, 4);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) found[i][j] = R[i][j];
    EXPECT_LT(rotationGap(found, truth), startGap / 4);
}

// The vector search gives the plain search's rotation and error, bit for
// bit: random views with noisy points, some behind the camera, with four
// and seven points, from one camera and from a pair.
TEST_F(PoseTest, RotationSearchIsTheSameOnEveryPath)
{
    const std::vector<int> paths = availableLabelPaths();
    arCameraPairParam pair{};
    std::memcpy(pair.firstMatrix, arCurrentCamera.matrix, sizeof pair.firstMatrix);
    std::memcpy(pair.secondMatrix, arCurrentCamera.matrix, sizeof pair.secondMatrix);
    const double shift[3][4] = {{1, 0, 0, -100}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    std::memcpy(pair.firstToSecond, shift, sizeof shift);

    std::mt19937 rng(99);
    std::uniform_real_distribution<double> turn(-1.5, 1.5), offset(-200, 200), depth(-50, 900),
        noise(-3, 3);
    for (int round = 0; round < 200; round++) {
        double truth[3][4];
        posefix::makePose(turn(rng), turn(rng), turn(rng), offset(rng), offset(rng), depth(rng),
                          truth);
        const int n = round % 2 ? 7 : 4;
        double model[7][3], screen[7][2];
        for (int k = 0; k < n; k++) {
            model[k][0] = offset(rng) / 4;
            model[k][1] = offset(rng) / 4;
            model[k][2] = k < 4 ? 0.0 : offset(rng) / 8;
            posefix::project(arCurrentCamera.matrix, truth, model[k], screen[k]);
            screen[k][0] += noise(rng);
            screen[k][1] += noise(rng);
        }
        const double t[3] = {truth[0][3], truth[1][3], truth[2][3]};
        double start[3][3], a, b, c;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) start[i][j] = truth[i][j];
        arPoseRotationToAngles(start, &a, &b, &c);
        arPoseAnglesToRotation(a + turn(rng) / 10, b + turn(rng) / 10, c + turn(rng) / 10, start);

        double firstR[2][3][3], firstError[2];
        for (int path : paths) {
            ASSERT_EQ(arPathSet(path), 0);
            double R[2][3][3], error[2];
            std::memcpy(R[0], start, sizeof start);
            std::memcpy(R[1], start, sizeof start);
            error[0] = arPoseRefineRotation(R[0], t, arCurrentCamera.matrix, model, screen, n);
            error[1] =
                arPoseRefineRotationStereo(R[1], t, &pair, model, screen, n, model, screen, 3);
            if (path == paths[0]) {
                std::memcpy(firstR, R, sizeof R);
                std::memcpy(firstError, error, sizeof error);
                continue;
            }
            const std::string what = "round " + std::to_string(round);
            EXPECT_EQ(0, std::memcmp(R, firstR, sizeof R)) << what;
            EXPECT_EQ(0, std::memcmp(error, firstError, sizeof error)) << what;
        }
    }
    arPathSet(AR_PATH_AUTO);
}

// Every failure gives -1.0 and leaves rotation and transform as they were.
TEST_F(PoseTest, FailuresLeaveOutputsUntouched)
{
    double truth[3][4];
    posefix::makePose(0.5, 0.2, 0.1, 0, 0, 500, truth);
    const arMarker good = posefix::exactMarker(arCurrentCamera.matrix, truth, 80, 0);
    const double centre[2] = {0, 0};

    arMarker coinciding = good;
    std::memcpy(coinciding.lines[3], coinciding.lines[1], sizeof coinciding.lines[1]);
    arMarker badDirection = good;
    badDirection.direction = -1;
    arMarker nanCorner = good;
    nanCorner.corners[2][0] = NAN;

    struct MarkerCase {
        const char* name;
        const arMarker* marker;
        double width;
    } markerCases[] = {
        {"coinciding edge lines", &coinciding, 80},
        {"direction out of range", &badDirection, 80},
        {"corner not a number", &nanCorner, 80},
        {"zero width: model on the camera plane", &good, 0},
        {"no marker", nullptr, 80},
    };
    for (const auto& mc : markerCases) {
        SCOPED_TRACE(mc.name);
        double T[3][4];
        for (auto& row : T)
            for (double& v : row) v = 42;
        EXPECT_EQ(arPoseFromMarker(mc.marker, centre, mc.width, T), -1.0);
        for (auto& row : T)
            for (double v : row) EXPECT_EQ(v, 42.0);
    }

    // Generic entries: point counts outside 1..500, and a singular normal
    // matrix (every screen point on the principal point).
    std::vector<double> model(2 * 501), screen(2 * 501);
    for (int i = 0; i < 501; i++) {
        model[2 * i] = i % 7;
        model[2 * i + 1] = i % 5;
        screen[2 * i] = 300 + i % 7;
        screen[2 * i + 1] = 200 + i % 5;
    }
    const double still[4][2] = {{320, 240}, {320, 240}, {320, 240}, {320, 240}};
    const auto* mp = reinterpret_cast<const double(*)[2]>(model.data());
    const auto* sp = reinterpret_cast<const double(*)[2]>(screen.data());
    struct PointCase {
        const char* name;
        const double (*screen)[2];
        int n;
    } pointCases[] = {
        {"no points", sp, 0},
        {"negative count", sp, -3},
        {"501 points", sp, 501},
        {"singular normal matrix", still, 4},
    };
    for (const auto& pc : pointCases) {
        SCOPED_TRACE(pc.name);
        double R[3][3];
        double T[3][4];
        for (auto& row : R)
            for (double& v : row) v = 3;
        for (auto& row : T)
            for (double& v : row) v = 42;
        EXPECT_EQ(arPoseFromPlanarPoints(R, pc.screen, mp, pc.n, T), -1.0);
        for (auto& row : R)
            for (double v : row) EXPECT_EQ(v, 3.0);
        for (auto& row : T)
            for (double v : row) EXPECT_EQ(v, 42.0);
    }
}

}  // namespace

namespace {

// Arbitrary marker records and point sets: every call ends either with a
// finite estimate or with -1.0 and the transform as it was.
TEST_F(PoseTest, ArbitraryInputEndsCleanly)
{
    unsigned state = 12345;
    auto uniform = [&state](double lo, double hi) {
        state = state * 1664525u + 1013904223u;
        return lo + (hi - lo) * (state >> 8) / double(1u << 24);
    };
    auto check = [](double error, const double T[3][4]) {
        if (error == -1.0) {
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 4; j++) EXPECT_EQ(T[i][j], 42.0);
        } else {
            EXPECT_GE(error, 0.0);
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 4; j++) EXPECT_TRUE(std::isfinite(T[i][j]));
        }
    };
    int estimates = 0;
    for (int trial = 0; trial < 400; trial++) {
        arMarker mk{};
        mk.direction = trial % 4;
        for (int j = 0; j < 4; j++) {
            mk.corners[j][0] = uniform(-200, 800);
            mk.corners[j][1] = uniform(-200, 700);
            double angle = uniform(0, 6.3);
            mk.lines[j][0] = std::cos(angle);
            mk.lines[j][1] = std::sin(angle);
            mk.lines[j][2] = uniform(-700, 700);
        }
        double T[3][4];
        for (auto& row : T)
            for (double& v : row) v = 42;
        const double centre[2] = {uniform(-50, 50), uniform(-50, 50)};
        double error = arPoseFromMarker(&mk, centre, uniform(-100, 100), T);
        check(error, T);
        if (error >= 0) estimates++;

        const int n = trial % 6 + 1;  // includes a single point
        double screen[6][2], model[6][2];
        for (int i = 0; i < n; i++) {
            screen[i][0] = uniform(0, 640);
            screen[i][1] = uniform(0, 480);
            model[i][0] = uniform(-50, 50);
            model[i][1] = uniform(-50, 50);
        }
        double R[3][3];
        arPoseAnglesToRotation(uniform(-3, 3), uniform(0, 3), uniform(-3, 3), R);
        for (auto& row : T)
            for (double& v : row) v = 42;
        check(arPoseFromPlanarPoints(R, screen, model, n, T), T);
    }
    EXPECT_GT(estimates, 0);
}

}  // namespace
