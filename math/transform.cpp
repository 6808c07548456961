/*
 * Composes, inverts and converts 3x4 rigid transforms, reading each as a 4x4 matrix with the row
 * (0 0 0 1) below. Inversion goes through a temporary 4x4 arMat; products and quaternions work on
 * plain arrays. The two quaternion functions share one sign convention and undo each other up to
 * the quaternion's overall sign.
 */
#include "math/transform.h"

#include <cmath>

#include "math/matrix.h"

int arTransformMultiply(const double a[3][4], const double b[3][4], double out[3][4])
{
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 4; j++) {
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
        // Column 3 of b meets the 1 of its implied last row, which adds a's own translation.
        out[i][3] += a[i][3];
    }
    return 0;
}

arMat* arTransformToMat4(const double t[3][4])
{
    arMat* m = arMatCreate(4, 4);
    if (!m) return nullptr;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) AR_MAT(m, i, j) = t[i][j];
    AR_MAT(m, 3, 0) = 0.0;
    AR_MAT(m, 3, 1) = 0.0;
    AR_MAT(m, 3, 2) = 0.0;
    AR_MAT(m, 3, 3) = 1.0;
    return m;
}

int arTransformInvert(const double in[3][4], double out[3][4])
{
    arMat* m = arTransformToMat4(in);
    if (!m) return -1;
    // A rigid transform always inverts; a singular one leaves undefined rows.
    arMatInvertInPlace(m);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) out[i][j] = AR_MAT(m, i, j);
    arMatDestroy(m);
    return 0;
}

int arTransformToQuaternion(const double transform[3][4], double quaternion[4], double position[3])
{
    // The trace plus one is 4w^2, so s is 2w: the identity gives 4, s = 2 and w = 1.
    const double radicand = transform[0][0] + transform[1][1] + transform[2][2] + 1.0;
    if (radicand < 0.0) return -1;
    const double s = std::sqrt(radicand);
    if (s == 0.0) {
        // Half turn: w = 0 and the rotation is symmetric, R(i,i) = 2q(i)^2 - 1 and
        // R(i,j) = 2q(i)q(j); take the largest component positive.
        double q[3];
        int big = 0;
        for (int i = 0; i < 3; i++) {
            double v = (transform[i][i] + 1.0) * 0.5;
            q[i] = v > 0.0 ? std::sqrt(v) : 0.0;
            // The three v sum to 1 here, so the largest q is at least sqrt(1/3) and can be divided
            // by below.
            if (q[i] > q[big]) big = i;
        }
        for (int i = 0; i < 3; i++) {
            if (i != big) q[i] = (transform[big][i] + transform[i][big]) / (4.0 * q[big]);
        }
        quaternion[0] = q[0];
        quaternion[1] = q[1];
        quaternion[2] = q[2];
        quaternion[3] = 0.0;
    } else {
        // The difference is 4w times the component, and 2s is 4w.
        quaternion[0] = (transform[1][2] - transform[2][1]) / (2.0 * s);
        quaternion[1] = (transform[2][0] - transform[0][2]) / (2.0 * s);
        quaternion[2] = (transform[0][1] - transform[1][0]) / (2.0 * s);
        quaternion[3] = s / 2.0;
    }
    position[0] = transform[0][3];
    position[1] = transform[1][3];
    position[2] = transform[2][3];
    return 0;
}

int arTransformFromQuaternion(const double quaternion[4], const double position[3],
                              double out[3][4])
{
    const double x = quaternion[0], y = quaternion[1], z = quaternion[2], w = quaternion[3];
    const double x2 = x + x, y2 = y + y, z2 = z + z;
    const double xx = x * x2, yy = y * y2, zz = z * z2;
    const double xy = x * y2, xz = x * z2, yz = y * z2;
    const double wx = w * x2, wy = w * y2, wz = w * z2;

    // Assumes a unit quaternion. The w signs match the differences in arTransformToQuaternion and
    // must change with them: (0, 0, 0.7071, 0.7071) gives out[0][1] = 1 and out[1][0] = -1.
    out[0][0] = 1.0 - (yy + zz);
    out[0][1] = xy + wz;
    out[0][2] = xz - wy;
    out[0][3] = position[0];
    out[1][0] = xy - wz;
    out[1][1] = 1.0 - (xx + zz);
    out[1][2] = yz + wx;
    out[1][3] = position[1];
    out[2][0] = xz + wy;
    out[2][1] = yz - wx;
    out[2][2] = 1.0 - (xx + yy);
    out[2][3] = position[2];
    return 0;
}
