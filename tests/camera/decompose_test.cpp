/*
 * Checks that a 3x4 projection matrix splits back into the intrinsics and the pose it was built
 * from. A quaternion and a translation give a rigid pose, which is multiplied by known intrinsics
 * and a free factor; the decomposition gets the product, and both of its results are compared with
 * what went in. The pair test goes one step further and checks the motion between two cameras on a
 * sample point.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "camera/decompose.h"
#include "math/transform.h"

namespace {

// The small skew of 0.75 is there so that a decomposition that drops the skew fails.
const double kK[3][4] = {{700.0, 0.75, 318.5, 0}, {0, 690.0, 241.2, 0}, {0, 0, 1, 0}};

void rigid(double x, double y, double z, double w, double tx, double ty, double tz,
           double out[3][4])
{
    // Only a unit quaternion describes a pure rotation, so callers may pass any four values that
    // are not all zero.
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    const double q[4] = {x / n, y / n, z / n, w / n};
    const double t[3] = {tx, ty, tz};
    arTransformFromQuaternion(q, t, out);
}

// P = c * K * [R | t]
void project(const double k[3][4], const double rt[3][4], double c, double p[3][4])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) {
            double sum = 0.0;
            for (int m = 0; m < 3; m++) sum += k[i][m] * rt[m][j];
            p[i][j] = c * sum;
        }
}

void expectNear(const double a[3][4], const double b[3][4], double tolerance)
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) EXPECT_NEAR(a[i][j], b[i][j], tolerance) << i << "," << j;
}

TEST(Decompose, RecoversIntrinsicsAndPoseWhateverTheScaleAndSign)
{
    double rt[3][4];
    rigid(0.2, -0.1, 0.4, 0.9, 15.0, -30.0, 600.0, rt);
    // A projection matrix is fixed only up to a factor, so all four must give the same k with
    // k[2][2] = 1 and the same pose, including those that flip every sign.
    for (double c : {1.0, -1.0, 3.0, -0.25}) {
        double p[3][4], k[3][4], back[3][4];
        project(kK, rt, c, p);
        ASSERT_EQ(arCameraDecomposeMatrix(p, k, back), 0);
        SCOPED_TRACE(c);
        expectNear(k, kK, 1e-9);
        expectNear(back, rt, 1e-9);
        EXPECT_EQ(k[1][0], 0.0);
        EXPECT_EQ(k[2][0], 0.0);
        EXPECT_EQ(k[2][1], 0.0);
        EXPECT_EQ(k[2][2], 1.0);
    }
}

TEST(Decompose, CameraRecordKeepsSizeAndDistortion)
{
    arCameraParam source;
    source.width = 640;
    source.height = 480;
    double rt[3][4];
    rigid(0, 0, 0, 1, 0, 0, 1, rt);
    project(kK, rt, 1.0, source.matrix);
    // Halves are exact in binary, so the copied values can be compared with ==.
    for (int i = 0; i < 4; i++) source.distortion[i] = i + 0.5;

    arCameraParam dest;
    double back[3][4];
    ASSERT_EQ(arCameraDecompose(&source, &dest, back), 0);
    EXPECT_EQ(dest.width, 640);
    EXPECT_EQ(dest.height, 480);
    for (int i = 0; i < 4; i++) EXPECT_EQ(dest.distortion[i], i + 0.5);
    expectNear(dest.matrix, kK, 1e-9);
    expectNear(back, rt, 1e-12);
}

TEST(PairTransform, MapsFirstCameraCoordinatesToSecond)
{
    double rt1[3][4], rt2[3][4], p1[3][4], p2[3][4];
    rigid(0.1, 0.2, -0.1, 0.95, -60.0, 5.0, 500.0, rt1);
    rigid(0.05, 0.25, -0.1, 0.95, 60.0, 4.0, 510.0, rt2);
    project(kK, rt1, 2.0, p1);
    project(kK, rt2, -1.0, p2);

    double k1[3][4], k2[3][4], t[3][4];
    ASSERT_EQ(arCameraPairTransform(p1, p2, k1, k2, t), 0);
    expectNear(k1, kK, 1e-9);
    expectNear(k2, kK, 1e-9);
    const double world[3] = {12.0, -7.0, 30.0};
    double c1[3], c2[3];
    // The same world point is taken into both cameras. A correct t equals rt2 times the inverse of
    // rt1 and so carries c1 to c2.
    for (int i = 0; i < 3; i++) {
        c1[i] = rt1[i][0] * world[0] + rt1[i][1] * world[1] + rt1[i][2] * world[2] + rt1[i][3];
        c2[i] = rt2[i][0] * world[0] + rt2[i][1] * world[1] + rt2[i][2] * world[2] + rt2[i][3];
    }
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(t[i][0] * c1[0] + t[i][1] * c1[1] + t[i][2] * c1[2] + t[i][3], c2[i], 1e-8);

    // Two views from one place: the identity.
    const double identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    ASSERT_EQ(arCameraPairTransform(p1, p1, k1, k2, t), 0);
    expectNear(t, identity, 1e-12);
}

}  // namespace
