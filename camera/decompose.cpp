/*
 * Factors a camera matrix by orthonormalising its rows from last to first, which yields the
 * rotation rows and the entries of K together, then solves for the translation. The record version
 * passes size and distortion through unchanged. The pair version factors both matrices and chains
 * the two rigid transforms through 4x4 matrices.
 */
#include "camera/decompose.h"

#include <cmath>

#include "math/matrix.h"
#include "math/transform.h"

static double norm3(const double a[3])
{
    return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

static double dot3(const double a[3], const double b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Gram-Schmidt from the bottom row up, so K comes out upper triangular.
int arCameraDecomposeMatrix(const double p[3][4], double k[3][4], double rt[3][4])
{
    double q[3][4];
    // Negating the whole matrix leaves the projected points unchanged, since they are ratios of
    // its rows.
    const double sign = p[2][3] >= 0.0 ? 1.0 : -1.0;  // makes tz non-negative
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) q[i][j] = sign * p[i][j];

    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) k[i][j] = 0.0;

    double r0[3], r1[3], r2[3];

    k[2][2] = norm3(q[2]);
    for (int j = 0; j < 3; j++) r2[j] = q[2][j] / k[2][2];
    const double tz = q[2][3] / k[2][2];

    // Row 1 equals k[1][1] * r1 + k[1][2] * r2 with r1 orthogonal to r2, so the dot product
    // isolates k[1][2] and the remainder u points along r1.
    k[1][2] = dot3(r2, q[1]);
    double u[3];
    for (int j = 0; j < 3; j++) u[j] = q[1][j] - k[1][2] * r2[j];
    k[1][1] = norm3(u);
    for (int j = 0; j < 3; j++) r1[j] = u[j] / k[1][1];

    k[0][2] = dot3(r2, q[0]);
    k[0][1] = dot3(r1, q[0]);
    double w[3];
    for (int j = 0; j < 3; j++) w[j] = q[0][j] - k[0][1] * r1[j] - k[0][2] * r2[j];
    k[0][0] = norm3(w);
    for (int j = 0; j < 3; j++) r0[j] = w[j] / k[0][0];

    // Back-substitution of K * t = fourth column, from tz up. It needs K at the scale of q, so it
    // comes before the division below.
    const double ty = (q[1][3] - k[1][2] * tz) / k[1][1];
    const double tx = (q[0][3] - k[0][1] * ty - k[0][2] * tz) / k[0][0];

    for (int j = 0; j < 3; j++) {
        rt[0][j] = r0[j];
        rt[1][j] = r1[j];
        rt[2][j] = r2[j];
    }
    rt[0][3] = tx;
    rt[1][3] = ty;
    rt[2][3] = tz;

    const double scale = k[2][2];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) k[i][j] /= scale;
    return 0;
}

int arCameraDecompose(const arCameraParam* source, arCameraParam* dest, double rt[3][4])
{
    // Built locally and stored last, so dest may be the same record as source.
    arCameraParam result;
    result.width = source->width;
    result.height = source->height;
    for (int i = 0; i < 4; i++) result.distortion[i] = source->distortion[i];
    const int status = arCameraDecomposeMatrix(source->matrix, result.matrix, rt);
    *dest = result;
    return status;
}

int arCameraPairTransform(const double p1[3][4], const double p2[3][4], double k1[3][4],
                          double k2[3][4], double transform[3][4])
{
    double rt1[3][4], rt2[3][4];
    arCameraDecomposeMatrix(p1, k1, rt1);
    arCameraDecomposeMatrix(p2, k2, rt2);

    arMat* m1 = arTransformToMat4(rt1);
    arMat* m2 = arTransformToMat4(rt2);
    arMat* product = nullptr;
    int status = -1;
    // Second transform times the inverse of the first: back from the first camera's frame, then
    // into the second's. On failure transform is left unwritten, though k1 and k2 are already
    // filled.
    if (m1 && m2 && arMatInvertInPlace(m1) == 0) {
        product = arMatCreate(4, 4);
        if (product && arMatProduct(product, m2, m1) == 0) {
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 4; j++) transform[i][j] = AR_MAT(product, i, j);
            status = 0;
        }
    }
    arMatDestroy(product);
    arMatDestroy(m2);
    arMatDestroy(m1);
    return status;
}
