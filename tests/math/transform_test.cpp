/*
 * Checks 3x4 transforms, a rotation in the first three columns and a translation in the last,
 * together with the elapsed-time timer. Several inputs are built by rigid from a quaternion, so
 * those tests lean on arTransformFromQuaternion; the known-value test pins that conversion to a
 * written-out matrix. Comparisons of whole transforms go through expectNear, where a tolerance of
 * 0.0 asks for equal values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "math/timer.h"
#include "math/transform.h"

namespace {

const double kIdentity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};

// A proper rotation (from a unit quaternion) with a translation.
void rigid(double x, double y, double z, double w, double tx, double ty, double tz,
           double out[3][4])
{
    // Scales to unit length, so callers may pass any four numbers that are not all zero.
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    const double q[4] = {x / n, y / n, z / n, w / n};
    const double p[3] = {tx, ty, tz};
    arTransformFromQuaternion(q, p, out);
}

// Written out by hand so that the product test does not check the library against itself.
void apply(const double t[3][4], const double p[3], double out[3])
{
    for (int i = 0; i < 3; i++) out[i] = t[i][0] * p[0] + t[i][1] * p[1] + t[i][2] * p[2] + t[i][3];
}

void expectNear(const double a[3][4], const double b[3][4], double tolerance)
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) EXPECT_NEAR(a[i][j], b[i][j], tolerance) << i << "," << j;
}

TEST(Transform, ProductComposesAsSequentialApplication)
{
    double a[3][4], b[3][4], ab[3][4];
    rigid(0.1, -0.4, 0.3, 0.8, 10, -20, 300, a);
    rigid(-0.5, 0.2, 0.1, 0.6, -3, 4, 5, b);
    ASSERT_EQ(arTransformMultiply(a, b, ab), 0);
    const double p[3] = {1.5, -2.0, 7.0};
    // In a product the right-hand transform acts first: b moves the point, then a.
    double bp[3], abp[3], direct[3];
    apply(b, p, bp);
    apply(a, bp, abp);
    apply(ab, p, direct);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(direct[i], abp[i], 1e-9);

    double same[3][4];
    arTransformMultiply(a, kIdentity, same);
    expectNear(same, a, 0.0);
    arTransformMultiply(kIdentity, a, same);
    expectNear(same, a, 0.0);
}

TEST(Transform, InverseUndoesRigidTransformEvenInPlace)
{
    double t[3][4], inv[3][4], product[3][4];
    rigid(0.3, 0.2, -0.7, 0.5, 12, -8, 250, t);
    ASSERT_EQ(arTransformInvert(t, inv), 0);
    arTransformMultiply(t, inv, product);
    expectNear(product, kIdentity, 1e-12);
    arTransformMultiply(inv, t, product);
    expectNear(product, kIdentity, 1e-12);

    double inPlace[3][4];
    rigid(0.3, 0.2, -0.7, 0.5, 12, -8, 250, inPlace);
    arTransformInvert(inPlace, inPlace);
    // Writing over the input must give exactly the values of the separate call.
    expectNear(inPlace, inv, 0.0);

    const double shift[3][4] = {{1, 0, 0, 4}, {0, 1, 0, -5}, {0, 0, 1, 6}};
    const double back[3][4] = {{1, 0, 0, -4}, {0, 1, 0, 5}, {0, 0, 1, -6}};
    // With no rotation the inverse just negates the translation, so the result is exact.
    arTransformInvert(shift, inv);
    expectNear(inv, back, 0.0);
}

TEST(Transform, QuaternionKnownValues)
{
    double q[4], p[3];
    ASSERT_EQ(arTransformToQuaternion(kIdentity, q, p), 0);
    EXPECT_EQ(q[0], 0.0);
    EXPECT_EQ(q[1], 0.0);
    EXPECT_EQ(q[2], 0.0);
    EXPECT_EQ(q[3], 1.0);
    EXPECT_EQ(p[0], 0.0);

    const double s = std::sqrt(0.5);
    // The order is x, y, z, w. A quarter turn about z gives the rows (0, 1, 0) and (-1, 0, 0), the
    // transpose of the usual matrix for column vectors.
    const double quarter[4] = {0, 0, s, s};
    const double pos[3] = {1, 2, 3};
    double t[3][4];
    arTransformFromQuaternion(quarter, pos, t);
    const double expected[3][4] = {{0, 1, 0, 1}, {-1, 0, 0, 2}, {0, 0, 1, 3}};
    expectNear(t, expected, 1e-15);
}

TEST(Transform, QuaternionRoundTrips)
{
    const double quaternions[][4] = {
        {0.1, 0.2, 0.3, 0.9}, {-0.6, 0.1, 0.2, 0.3}, {0.0, 0.7, -0.7, 0.05}, {0.5, 0.5, 0.5, 0.5}};
    for (const auto& raw : quaternions) {
        double t[3][4], q[4], p[3], again[3][4];
        rigid(raw[0], raw[1], raw[2], raw[3], 7, 8, 9, t);
        ASSERT_EQ(arTransformToQuaternion(t, q, p), 0);
        // q and -q describe the same rotation; the positive w picks one of them.
        EXPECT_GT(q[3], 0.0);
        arTransformFromQuaternion(q, p, again);
        expectNear(again, t, 1e-12);
    }
}

TEST(Transform, QuaternionOfHalfTurnAndOfImproperMatrix)
{
    // Half turns: trace exactly -1, so w = 0 and the plain formula would divide by zero.
    const double halfTurns[][3][4] = {
        {{-1, 0, 0, 1}, {0, -1, 0, 2}, {0, 0, 1, 3}},   // about z
        {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, -1, 0}},    // about (1, 1, 0) / sqrt 2
        {{-1, 0, 0, 0}, {0, 0, -1, 0}, {0, -1, 0, 0}},  // about (0, 1, -1) / sqrt 2
    };
    for (const auto& t : halfTurns) {
        double q[4], p[3], again[3][4];
        ASSERT_EQ(arTransformToQuaternion(t, q, p), 0);
        // w is sqrt(1 + trace) / 2, exactly 0 here, so x, y and z must be found another way.
        EXPECT_EQ(q[3], 0.0);
        arTransformFromQuaternion(q, p, again);
        expectNear(again, t, 1e-15);
    }

    // Three sign flips give determinant -1, a reflection that no quaternion can express. The
    // refusal leaves both outputs alone.
    const double mirror[3][4] = {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}};
    double untouched[4] = {9, 9, 9, 9};
    double position[3] = {9, 9, 9};
    EXPECT_EQ(arTransformToQuaternion(mirror, untouched, position), -1);
    EXPECT_EQ(untouched[0], 9.0);
    EXPECT_EQ(position[0], 9.0);
}

TEST(Timer, ElapsedCountsFromTheLastReset)
{
    arTimerReset();
    EXPECT_LT(arTimerElapsed(), 0.5);
    arTimerSleep(30);
    const double elapsed = arTimerElapsed();
    // The sleep is in milliseconds and the elapsed time in seconds. One millisecond of slack is
    // allowed below; the wide upper limit tolerates a busy machine.
    EXPECT_GE(elapsed, 0.029);
    EXPECT_LT(elapsed, 30.0);
    arTimerSleep(0);
    arTimerSleep(-5);  // returns at once
}

}  // namespace
