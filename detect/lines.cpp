#include "detect/lines.h"

#include <cmath>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVIX_X86 1
#endif

#include "base/path.h"
#include "camera/camera_param.h"
#include "camera/distortion.h"
#include "math/matrix.h"

namespace {

// Ideal points of one side; a side is never longer than a stored contour.
double sidePoints[2 * AR_SQUARE_MAX_POINTS];

// Adds the ideal points from .. to-1 (x, y rows) to the column sums, in order.
inline void addToSums(const double* points, int from, int to, double sums[2])
{
    for (int j = from; j < to; j++) {
        sums[0] += points[2 * j];
        sums[1] += points[2 * j + 1];
    }
}

// One observed point to ideal coordinates: arCameraObservedToIdeal's
// iteration, but with 3 (p q) where it has (3 p) q, which rounds differently.
// This is the order the vector paths have always used, so line fitting keeps
// its results; a radius that becomes 0 takes the camera function, as a
// vector lane does.
inline void pointToIdeal(const double distortion[4], int32_t ox, int32_t oy, double* ix, double* iy)
{
    const double cx = distortion[0];
    const double cy = distortion[1];
    const double p = distortion[2] / 100000000.0;
    const double s = distortion[3];
    double dx = (double)ox - cx;
    double dy = (double)oy - cy;
    double q = dx * dx + dy * dy;
    const double z0 = std::sqrt(q);
    double z = z0;
    for (int step = 1;; step++) {
        if (z == 0.0) {
            arCameraObservedToIdeal(distortion, ox, oy, ix, iy);
            return;
        }
        const double pq = p * q;
        const double num = (1.0 - pq) * z - z0;
        const double den = 1.0 - 3.0 * pq;
        const double zNext = z - num / den;
        dx = dx * zNext / z;
        dy = dy * zNext / z;
        if (step == 3) break;
        q = dx * dx + dy * dy;
        z = std::sqrt(q);
    }
    *ix = dx / s + cx;
    *iy = dy / s + cy;
}

#ifdef QUORVIX_X86
// sideToIdeal's loop four points at a time; returns the points done. Same
// operations, same order as pointToIdeal.
__attribute__((target("avx2"))) int sideToIdealAvx2(const double distortion[4],
                                                    const int32_t* pointX, const int32_t* pointY,
                                                    int k, double* out, double sums[2])
{
    const __m256d cx = _mm256_set1_pd(distortion[0]);
    const __m256d cy = _mm256_set1_pd(distortion[1]);
    const __m256d p = _mm256_set1_pd(distortion[2] / 100000000.0);
    const __m256d s = _mm256_set1_pd(distortion[3]);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d three = _mm256_set1_pd(3.0);
    const __m256d zero = _mm256_setzero_pd();
    int j = 0;
    for (; j + 4 <= k; j += 4) {
        __m256d dx = _mm256_sub_pd(
            _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pointX + j))), cx);
        __m256d dy = _mm256_sub_pd(
            _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pointY + j))), cy);
        __m256d q = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
        const __m256d z0 = _mm256_sqrt_pd(q);
        __m256d z = z0;
        int zeroSeen = 0;
        for (int step = 1;; step++) {
            zeroSeen |= _mm256_movemask_pd(_mm256_cmp_pd(z, zero, _CMP_EQ_OQ));
            const __m256d pq = _mm256_mul_pd(p, q);
            const __m256d num = _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(one, pq), z), z0);
            const __m256d den = _mm256_sub_pd(one, _mm256_mul_pd(three, pq));
            const __m256d zNext = _mm256_sub_pd(z, _mm256_div_pd(num, den));
            dx = _mm256_div_pd(_mm256_mul_pd(dx, zNext), z);
            dy = _mm256_div_pd(_mm256_mul_pd(dy, zNext), z);
            if (step == 3) break;
            q = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
            z = _mm256_sqrt_pd(q);
        }
        const __m256d ix = _mm256_add_pd(_mm256_div_pd(dx, s), cx);
        const __m256d iy = _mm256_add_pd(_mm256_div_pd(dy, s), cy);
        // Rows j .. j + 3 as (x, y) pairs.
        const __m256d lo = _mm256_unpacklo_pd(ix, iy);  // x0 y0 | x2 y2
        const __m256d hi = _mm256_unpackhi_pd(ix, iy);  // x1 y1 | x3 y3
        _mm256_storeu_pd(out + 2 * j, _mm256_permute2f128_pd(lo, hi, 0x20));
        _mm256_storeu_pd(out + 2 * j + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
        for (int lane = 0; lane < 4; lane++)
            if (zeroSeen & (1 << lane))
                arCameraObservedToIdeal(distortion, pointX[j + lane], pointY[j + lane],
                                        out + 2 * (j + lane), out + 2 * (j + lane) + 1);
        addToSums(out, j, j + 4, sums);
    }
    return j;
}

// sideToIdeal's loop two points at a time from point j; returns the points
// done. Same operations, same order as pointToIdeal.
__attribute__((target("sse2"))) int sideToIdealSse2(const double distortion[4],
                                                    const int32_t* pointX, const int32_t* pointY,
                                                    int j, int k, double* out, double sums[2])
{
    const __m128d cx = _mm_set1_pd(distortion[0]);
    const __m128d cy = _mm_set1_pd(distortion[1]);
    const __m128d p = _mm_set1_pd(distortion[2] / 100000000.0);
    const __m128d s = _mm_set1_pd(distortion[3]);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d three = _mm_set1_pd(3.0);
    const __m128d zero = _mm_setzero_pd();
    for (; j + 2 <= k; j += 2) {
        __m128d dx = _mm_sub_pd(_mm_set_pd((double)pointX[j + 1], (double)pointX[j]), cx);
        __m128d dy = _mm_sub_pd(_mm_set_pd((double)pointY[j + 1], (double)pointY[j]), cy);
        __m128d q = _mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy));
        const __m128d z0 = _mm_sqrt_pd(q);
        __m128d z = z0;
        int zeroSeen = 0;
        for (int step = 1;; step++) {
            zeroSeen |= _mm_movemask_pd(_mm_cmpeq_pd(z, zero));
            const __m128d pq = _mm_mul_pd(p, q);
            const __m128d num = _mm_sub_pd(_mm_mul_pd(_mm_sub_pd(one, pq), z), z0);
            const __m128d den = _mm_sub_pd(one, _mm_mul_pd(three, pq));
            const __m128d zNext = _mm_sub_pd(z, _mm_div_pd(num, den));
            dx = _mm_div_pd(_mm_mul_pd(dx, zNext), z);
            dy = _mm_div_pd(_mm_mul_pd(dy, zNext), z);
            if (step == 3) break;
            q = _mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy));
            z = _mm_sqrt_pd(q);
        }
        const __m128d ix = _mm_add_pd(_mm_div_pd(dx, s), cx);
        const __m128d iy = _mm_add_pd(_mm_div_pd(dy, s), cy);
        // Rows j and j + 1: (x0, y0, x1, y1).
        _mm_storeu_pd(out + 2 * j, _mm_unpacklo_pd(ix, iy));
        _mm_storeu_pd(out + 2 * j + 2, _mm_unpackhi_pd(ix, iy));
        for (int lane = 0; lane < 2; lane++)
            if (zeroSeen & (1 << lane))
                arCameraObservedToIdeal(distortion, pointX[j + lane], pointY[j + lane],
                                        out + 2 * (j + lane), out + 2 * (j + lane) + 1);
        addToSums(out, j, j + 2, sums);
    }
    return j;
}
#endif

// Observed contour points of one side to ideal coordinates, written to
// sidePoints as (x, y) rows, and their sums in point order (summed while the
// divisions of the next points run, instead of in a pass of their own).
// Points go in pairs with pointToIdeal's operations, four at a time with
// AVX2, two with SSE2, one by one in the plain loop; the last point of an
// odd count takes arCameraObservedToIdeal. Every path gives the same bits.
void sideToIdeal(const double distortion[4], const int32_t* pointX, const int32_t* pointY, int k,
                 double* out, double sums[2])
{
    int j = 0;
    sums[0] = sums[1] = 0.0;
#ifdef QUORVIX_X86
    const int path = arPathGet();
    if (path == AR_PATH_AVX2) j = sideToIdealAvx2(distortion, pointX, pointY, k, out, sums);
    // The AVX2 path hands its last points to SSE2 as before, then to the plain loop.
    if (path == AR_PATH_AVX2 || path == AR_PATH_SSE2)
        j = sideToIdealSse2(distortion, pointX, pointY, j, k, out, sums);
#endif
    for (; j + 2 <= k; j += 2) {
        pointToIdeal(distortion, pointX[j], pointY[j], out + 2 * j, out + 2 * j + 1);
        pointToIdeal(distortion, pointX[j + 1], pointY[j + 1], out + 2 * j + 2, out + 2 * j + 3);
        addToSums(out, j, j + 2, sums);
    }
    for (; j < k; j++) {
        arCameraObservedToIdeal(distortion, pointX[j], pointY[j], out + 2 * j, out + 2 * j + 1);
        addToSums(out, j, j + 1, sums);
    }
}

// One plane rotation of the symmetric matrix [[d0, e], [e, d1]] towards
// diagonal form (a Wilkinson-shifted QR step on a 2 x 2 block, exact in
// exact arithmetic), applied to the rows of v.
inline void rotateTowardsDiagonal(double& d0, double& d1, double& e, double v[2][2])
{
    const double t = (d0 - d1) / 2.0;
    const double u = e * e;
    double r = std::sqrt(t * t + u);
    if (t < 0.0) r = -r;
    const double x = d0 - d1 + u / (t + r);
    const double y = e;
    double c, s;
    if (std::fabs(y) > std::fabs(x)) {
        const double tau = -x / y;
        s = 1.0 / std::sqrt(tau * tau + 1.0);
        c = tau * s;
    } else if (std::fabs(x) <= 1e-16) {
        c = 1.0;
        s = 0.0;
    } else {
        const double tau = -y / x;
        c = 1.0 / std::sqrt(tau * tau + 1.0);
        s = tau * c;
    }
    const double w = d0 - d1;
    const double shift = s * (w * s + 2.0 * c * e);
    d0 -= shift;
    d1 += shift;
    e += s * (c * w - 2.0 * s * e);
    for (int m = 0; m < 2; m++) {
        const double p = v[0][m];
        const double q = v[1][m];
        v[0][m] = c * p - s * q;
        v[1][m] = s * p + c * q;
    }
}

// Eigenvalues and unit eigenvectors (rows, the larger value first) of the
// symmetric matrix [[xx, xy], [xy, yy]], on the stack. One rotation
// diagonalises it; rounding can leave the off-diagonal above the general
// solver's threshold, and then the rotation is repeated as that solver
// does, so the values and axes are arMatSymmetricEigen's to the last bit.
void symmetricEigen2(double xx, double xy, double yy, double values[2], double vectors[2][2])
{
    double d0 = xx, d1 = yy, e = xy;
    vectors[0][0] = 1.0;
    vectors[0][1] = 0.0;
    vectors[1][0] = 0.0;
    vectors[1][1] = 1.0;
    auto coupled = [&] { return 1e-6 * (std::fabs(d0) + std::fabs(d1)) < std::fabs(e); };
    // Past 100 rotations the values stand, as in the general solver.
    for (int sweep = 1; sweep <= 100 && coupled(); sweep++)
        rotateTowardsDiagonal(d0, d1, e, vectors);
    values[0] = d0;
    values[1] = d1;
    if (d1 > d0) {
        values[0] = d1;
        values[1] = d0;
        for (int m = 0; m < 2; m++) {
            const double t = vectors[0][m];
            vectors[0][m] = vectors[1][m];
            vectors[1][m] = t;
        }
    }
}

// The principal axes of a side's ideal points, the steps of
// arMatPrincipalComponents one by one but in place on the scratch points,
// with the 2 x 2 covariance and its eigenproblem on the stack: no copy and
// no allocation per side. sums are the points' column sums in point order,
// as the mean adds them; the covariance sums run in the centring loop, each
// in point order as the Gram product adds them. Only the first axis and the
// mean are used; the variances are left unnormalised.
int principalAxis(arMat* points, const double sums[2], arMat* axes, arVec* variances, arVec* mean)
{
    // Below this an eigenvalue's axis is not defined (as in the analysis).
    constexpr double kValueFloor = 1e-16;
    if (points->rows <= 0) return -1;
    mean->data[0] = sums[0] / points->rows;
    mean->data[1] = sums[1] / points->rows;
    const double root = std::sqrt(static_cast<double>(points->rows));
    double* p = points->data;
    double xx = 0.0, xy = 0.0, yy = 0.0;
    for (int j = 0; j < points->rows; j++, p += 2) {
        p[0] = (p[0] - mean->data[0]) / root;
        p[1] = (p[1] - mean->data[1]) / root;
        xx += p[0] * p[0];
        xy += p[0] * p[1];
        yy += p[1] * p[1];
    }
    double vectors[2][2];
    symmetricEigen2(xx, xy, yy, variances->data, vectors);
    for (int i = 0; i < 2; i++) {
        const bool defined =
            variances->data[i] >= kValueFloor && (i == 0 || variances->data[0] >= kValueFloor);
        AR_MAT(axes, i, 0) = defined ? vectors[i][0] : 0.0;
        AR_MAT(axes, i, 1) = defined ? vectors[i][1] : 0.0;
    }
    return 0;
}

}  // namespace

int arMarkerFitLinesWith(const double distortion[4], const int32_t* pointX, const int32_t* pointY,
                         const int32_t cornerIndex[5], double lines[4][3], double corners[4][2])
{
    // The analysis' inputs and outputs live here and in sidePoints, its
    // eigenproblem in closed form: no allocation per side or per candidate.
    double axesData[4], variancesData[2], meanData[2];
    arMat axes = {axesData, 2, 2};
    arVec variances = {variancesData, 2};
    arVec mean = {meanData, 2};
    for (int i = 0; i < 4; i++) {
        int s = cornerIndex[i], e = cornerIndex[i + 1];
        // Leave about 5 % of the side out at either end, where the corners bend it.
        double w = (e - s + 1) * 0.05 + 0.5;
        int first = (int)(s + w);
        int last = (int)(e - w);
        int k = last - first + 1;
        if (k < 2 || k > AR_SQUARE_MAX_POINTS) return -1;
        arMat points = {sidePoints, k, 2};
        double sums[2];
        sideToIdeal(distortion, pointX + first, pointY + first, k, sidePoints, sums);
        if (principalAxis(&points, sums, &axes, &variances, &mean) < 0) return -1;
        double a = AR_MAT(&axes, 0, 1);
        double b = -AR_MAT(&axes, 0, 0);
        lines[i][0] = a;
        lines[i][1] = b;
        lines[i][2] = -(a * mean.data[0] + b * mean.data[1]);
    }

    for (int i = 0; i < 4; i++) {
        int p = (i + 3) % 4;
        double d = lines[p][0] * lines[i][1] - lines[i][0] * lines[p][1];
        if (d == 0.0) return -1;
        corners[i][0] = (lines[p][1] * lines[i][2] - lines[i][1] * lines[p][2]) / d;
        corners[i][1] = (lines[i][0] * lines[p][2] - lines[p][0] * lines[i][2]) / d;
    }
    return 0;
}

int arMarkerFitLines(const int32_t* pointX, const int32_t* pointY, int /*pointCount*/,
                     const int32_t cornerIndex[5], double lines[4][3], double corners[4][2])
{
    return arMarkerFitLinesWith(arCurrentCamera.distortion, pointX, pointY, cornerIndex, lines,
                                corners);
}

int arMarkerPairFitLines(const int32_t* pointX, const int32_t* pointY, int /*pointCount*/,
                         const int32_t cornerIndex[5], double lines[4][3], double corners[4][2],
                         int camera)
{
    const double* distortion =
        camera ? arCurrentCameraPair.firstDistortion : arCurrentCameraPair.secondDistortion;
    return arMarkerFitLinesWith(distortion, pointX, pointY, cornerIndex, lines, corners);
}
