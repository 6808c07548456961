// Rotation from marker edges and the angle parameterisation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "pose/angles.h"
#include "pose/initial_rotation.h"
#include "pose_fixture.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(PoseAngles, KnownRotations)
{
    double R[3][3];
    double a, b, c;
    arPoseAnglesToRotation(0, 0, 0, R);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_DOUBLE_EQ(R[i][j], i == j ? 1.0 : 0.0);
    arPoseRotationToAngles(R, &a, &b, &c);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 0.0);
    EXPECT_EQ(c, 0.0);

    double quarter[3][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}};
    arPoseRotationToAngles(quarter, &a, &b, &c);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 0.0);
    EXPECT_NEAR(c, kPi / 2, 1e-15);

    // Out-of-range R(2,2) from rounding is clamped and written back.
    double over[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1 + 1e-12}};
    arPoseRotationToAngles(over, &a, &b, &c);
    EXPECT_EQ(over[2][2], 1.0);
    EXPECT_EQ(b, 0.0);
}

TEST(PoseAngles, RoundTripOverTheRange)
{
    const double as[] = {-3.0, -1.2, 0.0, 0.7, 2.9, kPi};
    const double bs[] = {0.01, 0.5, 1.5707, 2.6, kPi - 0.01};
    const double cs[] = {-2.5, -0.3, 0.0, 1.1, 3.1};
    for (double a : as)
        for (double b : bs)
            for (double c : cs) {
                double R[3][3], a2, b2, c2;
                arPoseAnglesToRotation(a, b, c, R);
                arPoseRotationToAngles(R, &a2, &b2, &c2);
                SCOPED_TRACE(testing::Message() << a << " " << b << " " << c);
                // a comes from an arc cosine: near cos a = +-1 only ~1e-7 is left.
                const double aTol = std::fabs(std::sin(a)) < 1e-3 ? 1e-6 : 1e-9;
                EXPECT_NEAR(std::remainder(a2 - a, 2 * kPi), 0.0, aTol);
                EXPECT_NEAR(b2, b, 1e-9);
                EXPECT_NEAR(std::remainder(c2 - c, 2 * kPi), 0.0, 1e-9);
            }
}

// A marker facing the camera squarely has its z axis exactly opposite the
// camera's: the angles must still be finite and describe the same rotation.
TEST(PoseAngles, ZAxisOppositeTheCamera)
{
    for (double turn : {0.0, 0.4, -2.0}) {
        double R[3][3] = {
            {-std::cos(turn), std::sin(turn), 0}, {std::sin(turn), std::cos(turn), 0}, {0, 0, -1}};
        double copy[3][3], back[3][3], a, b, c;
        std::memcpy(copy, R, sizeof R);
        arPoseRotationToAngles(copy, &a, &b, &c);
        ASSERT_TRUE(std::isfinite(a) && std::isfinite(b) && std::isfinite(c));
        arPoseAnglesToRotation(a, b, c, back);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) EXPECT_NEAR(back[i][j], R[i][j], 1e-12);
    }
}

double dot(const double* u, const double* w) { return u[0] * w[0] + u[1] * w[1] + u[2] * w[2]; }

TEST(PoseOrthogonalise, PerpendicularAxesComeBackUnchanged)
{
    // Exactly perpendicular pairs sit on a zero discriminant; rounding must not
    // turn them into a failure. Axis-aligned ones exercise the coordinate swaps.
    const double pairs[][6] = {
        {1, 0, 0, 0, -1, 0},
        {0, 0, 1, 1, 0, 0},
        {0, 1, 0, 0, 0, 1},
        {0.6, 0.8, 0, -0.8, 0.6, 0},
        {0.36, 0.48, 0.8, 0.8, -0.6, 0},
    };
    for (const auto& pair : pairs) {
        double axes[6];
        std::memcpy(axes, pair, sizeof axes);
        ASSERT_EQ(arPoseOrthogonaliseAxes(axes), 0);
        for (int k = 0; k < 6; k++) EXPECT_NEAR(axes[k], pair[k], 1e-7);
    }
    // Perpendicular axes taken from many exact rotations.
    int failures = 0;
    for (int i = 0; i < 200; i++) {
        double pose[3][4];
        posefix::makePose(0.013 * i, -0.021 * i, 0.037 * i, 0, 0, 500, pose);
        double axes[6] = {pose[0][0], pose[1][0], pose[2][0], pose[0][1], pose[1][1], pose[2][1]};
        if (arPoseOrthogonaliseAxes(axes) != 0) failures++;
        EXPECT_NEAR(axes[0], pose[0][0], 1e-7);
        EXPECT_NEAR(axes[4], pose[1][1], 1e-7);
    }
    EXPECT_EQ(failures, 0);
}

TEST(PoseOrthogonalise, SkewedAxesTurnEquallyIntoPerpendicular)
{
    // x and y axes 80 degrees apart in the plane z = 0: each turns by 5 degrees.
    const double t = 80 * kPi / 180;
    double axes[6] = {1, 0, 0, std::cos(t), std::sin(t), 0};
    const double before[6] = {1, 0, 0, std::cos(t), std::sin(t), 0};
    ASSERT_EQ(arPoseOrthogonaliseAxes(axes), 0);
    EXPECT_NEAR(dot(axes, axes), 1.0, 1e-12);
    EXPECT_NEAR(dot(axes + 3, axes + 3), 1.0, 1e-12);
    EXPECT_NEAR(dot(axes, axes + 3), 0.0, 1e-12);
    EXPECT_NEAR(axes[2], 0.0, 1e-12);
    EXPECT_NEAR(axes[5], 0.0, 1e-12);
    const double turn = 5 * kPi / 180;
    EXPECT_NEAR(std::acos(dot(axes, before)), turn, 1e-9);
    EXPECT_NEAR(std::acos(dot(axes + 3, before + 3)), turn, 1e-9);
    // The turn opens the angle: x moves away from y.
    EXPECT_LT(axes[1], 0.0);
}

TEST(PoseOrthogonalise, ParallelAxesFailWithoutWriting)
{
    double axes[6] = {0.6, 0.8, 0, 0.6, 0.8, 0};
    const double before[6] = {0.6, 0.8, 0, 0.6, 0.8, 0};
    EXPECT_EQ(arPoseOrthogonaliseAxes(axes), -1);
    EXPECT_EQ(std::memcmp(axes, before, sizeof axes), 0);
}

TEST(PoseOrientAxis, SignFollowsTheCornersAndCameraPlaneFails)
{
    const arCameraParam cam = posefix::pinhole();
    const double s[2] = {100, 100}, e[2] = {200, 100};
    double along[3] = {1, 0, 0};
    ASSERT_EQ(arPoseOrientAxis(along, s, e, cam.matrix), 0);
    EXPECT_EQ(along[0], 1.0);
    double against[3] = {-1, 0, 0};
    ASSERT_EQ(arPoseOrientAxis(against, s, e, cam.matrix), 0);
    EXPECT_EQ(against[0], 1.0);
    // The test point lands on the camera plane (depth 10 - 10 = 0).
    double toCamera[3] = {0, 0, -10};
    EXPECT_EQ(arPoseOrientAxis(toCamera, s, e, cam.matrix), -1);
    EXPECT_EQ(toCamera[2], -10.0);
    // No viewing ray through a singular camera matrix.
    double singular[3][4] = {{700, 0, 320, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}};
    EXPECT_EQ(arPoseOrientAxis(along, s, e, singular), -1);
}

// Exact edges of oblique and square-on markers give the true rotation in
// every direction; the direction decides which lines and corners are used.
TEST(PoseInitialRotation, ExactEdgesGiveTheTrueRotation)
{
    const double poses[][6] = {
        {0.6, 0.2, 0.3, 30, -20, 450},
        {-0.4, 0.7, -1.2, -60, 40, 600},
        {0.9, -0.3, 2.5, 10, 10, 350},
        {0, 0, 0.5, 0, 0, 400},  // square on: opposite edges parallel in the image
    };
    const arCameraParam cam = posefix::pinhole();
    for (const auto& p : poses) {
        double pose[3][4];
        posefix::makePose(p[0], p[1], p[2], p[3], p[4], p[5], pose);
        for (int d = 0; d < 4; d++) {
            SCOPED_TRACE(testing::Message() << "pose " << p[0] << " direction " << d);
            arMarker mk = posefix::exactMarker(cam.matrix, pose, 80, d);
            double R[3][3];
            ASSERT_EQ(arPoseInitialRotation(&mk, cam.matrix, R), 0);
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++) EXPECT_NEAR(R[i][j], pose[i][j], 1e-7);
        }
    }
}

TEST(PoseInitialRotation, DegenerateMarkersFailWithoutWriting)
{
    const arCameraParam cam = posefix::pinhole();
    double pose[3][4];
    posefix::makePose(0.5, 0.2, 0.1, 0, 0, 500, pose);
    const arMarker good = posefix::exactMarker(cam.matrix, pose, 80, 0);

    arMarker coinciding = good;  // both x edges on one line: no vanishing point
    std::memcpy(coinciding.lines[2], coinciding.lines[0], sizeof coinciding.lines[0]);
    arMarker badDirection = good;
    badDirection.direction = 4;
    arMarker notANumber = good;
    notANumber.lines[1][2] = NAN;
    arMarker allParallel = good;  // x and y edges parallel to each other
    for (int j = 0; j < 4; j++) {
        allParallel.lines[j][0] = 0;
        allParallel.lines[j][1] = 1;
        allParallel.lines[j][2] = -100.0 * j;
    }

    for (const arMarker* mk : {&coinciding, &badDirection, &notANumber, &allParallel}) {
        double R[3][3] = {{7, 7, 7}, {7, 7, 7}, {7, 7, 7}};
        EXPECT_EQ(arPoseInitialRotation(mk, cam.matrix, R), -1);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) EXPECT_EQ(R[i][j], 7.0);
    }
}

}  // namespace
