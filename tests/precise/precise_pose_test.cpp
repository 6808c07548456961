// The converged pose: exact corners give the exact pose, it is never worse
// than the described estimate, and the failure rules hold.
#include <cstring>
#include <random>

#include "pose/converge.h"
#include "pose/pose.h"
#include "precise_fixture.h"

namespace precise_test {
namespace {

// A marker whose corners are the truth's ideal corners, direction 0, with
// lines through them.
arMarker exactMarker(const arSynthTruth& truth)
{
    arMarker m = {};
    m.patternId = 0;
    m.confidence = 1.0;
    for (int k = 0; k < 4; k++) {
        m.corners[k][0] = truth.ideal[k][0];
        m.corners[k][1] = truth.ideal[k][1];
    }
    for (int i = 0; i < 4; i++) {
        const double* a = m.corners[i];
        const double* b = m.corners[(i + 1) % 4];
        double nx = b[1] - a[1], ny = a[0] - b[0];
        const double l = std::hypot(nx, ny);
        m.lines[i][0] = nx / l;
        m.lines[i][1] = ny / l;
        m.lines[i][2] = -(m.lines[i][0] * a[0] + m.lines[i][1] * a[1]);
    }
    return m;
}

// Mean squared distance of the projected model corners from the marker's
// corners, in the camera's ideal space.
double reprojection(const arMarker& m, const double T[3][4], const double P[3][4])
{
    const double h = 40.0;
    const double model[4][2] = {{-h, h}, {h, h}, {h, -h}, {-h, -h}};
    double sum = 0;
    for (int k = 0; k < 4; k++) {
        double c[3], x[3];
        for (int r = 0; r < 3; r++) c[r] = T[r][0] * model[k][0] + T[r][1] * model[k][1] + T[r][3];
        for (int r = 0; r < 3; r++)
            x[r] = P[r][0] * c[0] + P[r][1] * c[1] + P[r][2] * c[2] + P[r][3];
        sum +=
            std::pow(x[0] / x[2] - m.corners[k][0], 2) + std::pow(x[1] / x[2] - m.corners[k][1], 2);
    }
    return sum / 4;
}

TEST_F(Precise, ExactCornersGiveTheExactPoseAndNoisyOnesNeverAWorseOne)
{
    const double poses[][6] = {{0, 0, 0, 0, 0, 300},
                               {20, 10, 30, 40, -20, 450},
                               {45, -30, 80, -60, 40, 600},
                               {60, 0, 10, 0, 0, 900},
                               {5, 55, 200, 80, 50, 700}};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-0.5, 0.5);
    const double centre[2] = {0, 0};
    for (const auto& p : poses) {
        double pose[3][4];
        arSynthMakePose(p[0] * kDeg, p[1] * kDeg, p[2] * kDeg, p[3], p[4], p[5], pose);
        arSynthTruth truth;
        ASSERT_EQ(arSynthProjectCorners(&camera, camera.width, camera.height, 80.0, pose, &truth),
                  0);
        arMarker m = exactMarker(truth);
        double T[3][4];
        setPrecise(1);
        const double error = arPoseFromMarker(&m, centre, 80.0, T);
        ASSERT_GE(error, 0.0);
        EXPECT_LT(error, 1e-16);
        for (int r = 0; r < 3; r++) {
            EXPECT_NEAR(T[r][3], pose[r][3], 1e-7 * pose[2][3]) << r;
            for (int c = 0; c < 3; c++) EXPECT_NEAR(T[r][c], pose[r][c], 1e-9) << r << c;
        }

        // Corners off by up to half a pixel: the polished pose fits them at
        // least as well as the described estimate does.
        for (auto& corner : m.corners) corner[0] += jitter(random), corner[1] += jitter(random);
        double described[3][4], polished[3][4];
        setPrecise(0);
        ASSERT_GE(arPoseFromMarker(&m, centre, 80.0, described), 0.0);
        setPrecise(1);
        const double e = arPoseFromMarker(&m, centre, 80.0, polished);
        ASSERT_GE(e, 0.0);
        EXPECT_NEAR(e, reprojection(m, polished, camera.matrix), 1e-9);
        EXPECT_LE(e, reprojection(m, described, camera.matrix) + 1e-12);
    }
}

TEST_F(Precise, ConvergenceRefusesWhatItCannotUseAndLeavesTheTransform)
{
    const double screen[4][2] = {{300, 200}, {340, 200}, {340, 240}, {300, 240}};
    const double model[4][3] = {{-40, 40, 0}, {40, 40, 0}, {40, -40, 0}, {-40, -40, 0}};
    double behind[3][4] = {
        {1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, -500}};  // marker behind the camera
    double original[3][4];
    std::memcpy(original, behind, sizeof original);
    EXPECT_EQ(arPoseConverge(screen, model, 4, camera.matrix, behind), -1.0);
    EXPECT_EQ(arPoseConverge(screen, model, 0, camera.matrix, behind), -1.0);
    EXPECT_EQ(arPoseConverge(screen, model, 501, camera.matrix, behind), -1.0);
    EXPECT_EQ(arPoseConverge(nullptr, model, 4, camera.matrix, behind), -1.0);
    EXPECT_EQ(0, std::memcmp(original, behind, sizeof original));

    // A marker the described estimate cannot place keeps failing with the mode on.
    setPrecise(1);
    arMarker flat = {};
    double T[3][4] = {{7}};
    const double centre[2] = {0, 0};
    EXPECT_EQ(arPoseFromMarker(&flat, centre, 80.0, T), -1.0);
    EXPECT_EQ(T[0][0], 7.0);
}

}  // namespace
}  // namespace precise_test
