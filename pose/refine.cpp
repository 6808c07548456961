#include "pose/refine.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVIX_X86 1
#endif

#include "camera/distortion.h"
#include "base/path.h"
#include "math/matrix.h"
#include "pose/angles.h"

// Screen points in the space the fit works in (observed or ideal).
static double arPoseScreenBuffer[AR_POSE_POINT_MAX][2];
static double arPoseSystemA[2 * AR_POSE_POINT_MAX * 3], arPoseSystemAt[2 * AR_POSE_POINT_MAX * 3],
    arPoseSystemB[2 * AR_POSE_POINT_MAX], arPoseSystemN[9], arPoseSystemR[3], arPoseSystemT[3];

static constexpr double kInitialStep = 0.17453292519943295;  // 10 degrees
static constexpr int kSearchIterations = 10;
static constexpr double kNoCandidate = 1e9;

// One camera's share of a candidate's error.
struct PoseView {
    const double (*camera)[4];  // 3x4 projection applied to camera coordinates
    const double (*model)[3];
    const double (*screen)[2];
    int count;
};

static void projectPose(const double R[3][3], const double T[3], const double Q[3][4],
                        double out[3][4])
{
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            out[i][j] = Q[i][0] * R[0][j] + Q[i][1] * R[1][j] + Q[i][2] * R[2][j];
        out[i][3] = Q[i][0] * T[0] + Q[i][1] * T[1] + Q[i][2] * T[2] + Q[i][3];
    }
}

// projectPose with its last column computed beforehand.
static void projectRotation(const double R[3][3], const double Q[3][4], const double last[3],
                            double out[3][4])
{
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            out[i][j] = Q[i][0] * R[0][j] + Q[i][1] * R[1][j] + Q[i][2] * R[2][j];
        out[i][3] = last[i];
    }
}

static void cameraWithExtra(const double P[3][4], const double E[3][4], double Q[3][4])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++)
            Q[i][j] = P[i][0] * E[0][j] + P[i][1] * E[1][j] + P[i][2] * E[2][j];
}

// Sum over the points of the squared screen distance.
static double reprojectionSum(const double G[3][4], const double (*model)[3],
                              const double (*screen)[2], int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        const double* m = model[i];
        double x = G[0][0] * m[0] + G[0][1] * m[1] + G[0][2] * m[2] + G[0][3];
        double y = G[1][0] * m[0] + G[1][1] * m[1] + G[1][2] * m[2] + G[1][3];
        double z = G[2][0] * m[0] + G[2][1] * m[1] + G[2][2] * m[2] + G[2][3];
        double du = screen[i][0] - x / z;
        double dv = screen[i][1] - y / z;
        sum += du * du + dv * dv;
    }
    return sum;
}

#ifdef QUORVIX_X86
// Four doubles with the arithmetic of one, for the rotation formula. These
// stay inside this file and are inlined, so the vector ABI note is moot.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
struct Lanes {
    __m256d v;
};
__attribute__((target("avx2"))) inline Lanes operator+(Lanes a, Lanes b)
{
    return {_mm256_add_pd(a.v, b.v)};
}
__attribute__((target("avx2"))) inline Lanes operator-(Lanes a, Lanes b)
{
    return {_mm256_sub_pd(a.v, b.v)};
}
__attribute__((target("avx2"))) inline Lanes operator*(Lanes a, Lanes b)
{
    return {_mm256_mul_pd(a.v, b.v)};
}
__attribute__((target("avx2"))) inline Lanes operator-(Lanes a)
{
    return {_mm256_xor_pd(a.v, _mm256_set1_pd(-0.0))};
}

// reprojectionSum of four candidates at once, one per lane. G holds the
// candidates' projections lane by lane (G[4 * row + column]). Each lane does
// the plain function's operations in its order, so each sum is the same
// number.
__attribute__((target("avx2"))) static void reprojectionSums4(const __m256d G[12],
                                                              const double (*model)[3],
                                                              const double (*screen)[2], int n,
                                                              double out[4])
{
    __m256d sum = _mm256_setzero_pd();
    for (int i = 0; i < n; i++) {
        const __m256d m0 = _mm256_set1_pd(model[i][0]);
        const __m256d m1 = _mm256_set1_pd(model[i][1]);
        const __m256d m2 = _mm256_set1_pd(model[i][2]);
        __m256d p[3];
        for (int r = 0; r < 3; r++)
            p[r] = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(G[4 * r], m0),
                                                             _mm256_mul_pd(G[4 * r + 1], m1)),
                                               _mm256_mul_pd(G[4 * r + 2], m2)),
                                 G[4 * r + 3]);
        const __m256d du = _mm256_sub_pd(_mm256_set1_pd(screen[i][0]), _mm256_div_pd(p[0], p[2]));
        const __m256d dv = _mm256_sub_pd(_mm256_set1_pd(screen[i][1]), _mm256_div_pd(p[1], p[2]));
        sum = _mm256_add_pd(sum, _mm256_add_pd(_mm256_mul_pd(du, du), _mm256_mul_pd(dv, dv)));
    }
    _mm256_storeu_pd(out, sum);
}

// arPoseRotationFromTrig lane by lane, written out again because a function
// on vectors must carry the AVX2 target itself.
__attribute__((target("avx2"))) inline void rotationLanes(Lanes sa, Lanes ca, Lanes sb, Lanes cb,
                                                          Lanes sc, Lanes cc, Lanes r[3][3])
{
    r[0][0] = ca * ca * cb * cc + sa * sa * cc + sa * ca * cb * sc - sa * ca * sc;
    r[0][1] = -ca * ca * cb * sc - sa * sa * sc + sa * ca * cb * cc - sa * ca * cc;
    r[0][2] = ca * sb;
    r[1][0] = sa * ca * cb * cc - sa * ca * cc + sa * sa * cb * sc + ca * ca * sc;
    r[1][1] = -sa * ca * cb * sc + sa * ca * sc + sa * sa * cb * cc + ca * ca * cc;
    r[1][2] = sa * sb;
    r[2][0] = -ca * sb * cc - sa * sb * sc;
    r[2][1] = ca * sb * sc - sa * sb * cc;
    r[2][2] = cb;
}

// Entries t[row][index[lane]] of the four lanes.
__attribute__((target("avx2"))) inline Lanes pick(const double t[3][3], int row, const int index[4])
{
    return {_mm256_setr_pd(t[row][index[0]], t[row][index[1]], t[row][index[2]], t[row][index[3]])};
}

// candidateErrors four candidates at a time (the last group repeats its
// third candidate): same operations, same order in each lane, so the same
// errors.
__attribute__((target("avx2"))) static void candidateErrorsAvx2(
    const double sn[3][3], const double cs[3][3], const PoseView* views, int viewCount,
    const double translated[2][3], double errors[27])
{
    for (int first = 0; first < 27; first += 4) {
        int j[4], k[4], l[4];
        for (int lane = 0; lane < 4; lane++) {
            const int c = first + lane < 27 ? first + lane : 26;
            j[lane] = c / 9;
            k[lane] = c / 3 % 3;
            l[lane] = c % 3;
        }
        Lanes R[3][3];
        rotationLanes(pick(sn, 0, j), pick(cs, 0, j), pick(sn, 1, k), pick(cs, 1, k),
                      pick(sn, 2, l), pick(cs, 2, l), R);
        double sums[4] = {0.0, 0.0, 0.0, 0.0};
        for (int v = 0; v < viewCount; v++) {
            // projectRotation, lane by lane.
            const double(*Q)[4] = views[v].camera;
            __m256d G[12];
            for (int r = 0; r < 3; r++) {
                const Lanes q0{_mm256_set1_pd(Q[r][0])}, q1{_mm256_set1_pd(Q[r][1])},
                    q2{_mm256_set1_pd(Q[r][2])};
                for (int c = 0; c < 3; c++)
                    G[4 * r + c] = (q0 * R[0][c] + q1 * R[1][c] + q2 * R[2][c]).v;
                G[4 * r + 3] = _mm256_set1_pd(translated[v][r]);
            }
            double viewSums[4];
            reprojectionSums4(G, views[v].model, views[v].screen, views[v].count, viewSums);
            // As error += sum in the plain loop, view after view.
            for (int lane = 0; lane < 4; lane++) sums[lane] += viewSums[lane];
        }
        for (int lane = 0; lane < 4 && first + lane < 27; lane++) errors[first + lane] = sums[lane];
    }
}
#endif

int arPoseProjection(double a, double b, double c, const double translation[3],
                     const double (*extra)[4], const double P[3][4], double result[3][4])
{
    double R[3][3];
    arPoseAnglesToRotation(a, b, c, R);
    if (extra == nullptr) {
        projectPose(R, translation, P, result);
    } else {
        double Q[3][4];
        cameraWithExtra(P, extra, Q);
        projectPose(R, translation, Q, result);
    }
    return 0;
}

static bool sameBits(double a, double b)
{
    uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// The errors of the 27 candidates of one search step, in the order j, k, l:
// candidate (j, k, l) takes value j of the first angle, k of the second and
// l of the third, through their sines sn and cosines cs.
static void candidateErrors(const double sn[3][3], const double cs[3][3], const PoseView* views,
                            int viewCount, const double translated[2][3], double errors[27])
{
    for (int j = 0; j < 3; j++) {
        for (int k = 0; k < 3; k++) {
            for (int l = 0; l < 3; l++) {
                double R[3][3];
                arPoseRotationFromTrig(sn[0][j], cs[0][j], sn[1][k], cs[1][k], sn[2][l], cs[2][l],
                                       R);
                double error = 0.0;
                for (int v = 0; v < viewCount; v++) {
                    double G[3][4];
                    projectRotation(R, views[v].camera, translated[v], G);
                    error += reprojectionSum(G, views[v].model, views[v].screen, views[v].count);
                }
                errors[9 * j + 3 * k + l] = error;
            }
        }
    }
}

// The three values of each angle around ang for this iteration, with their
// sines and cosines. The middle value is the best so far (the same number:
// adding 0 changes nothing but the sign of a zero, and no best is -0), whose
// sine and cosine are known already. An angle the last iteration did not
// move, at the same step, takes the same three values again; one it moved
// keeps two of them when the sums round back. Equal bits, equal sines:
// reuse them.
static void angleValues(const double ang[3], double step, int iter, const double bestSin[3],
                        const double bestCos[3], double value[3][3], double sn[3][3],
                        double cs[3][3])
{
    double lastValue[3][3], lastSn[3][3], lastCs[3][3];
    std::memcpy(lastValue, value, sizeof lastValue);
    std::memcpy(lastSn, sn, sizeof lastSn);
    std::memcpy(lastCs, cs, sizeof lastCs);
    for (int k = 0; k < 3; k++) {
        for (int o = 0; o < 3; o++) {
            value[k][o] = ang[k] + (o - 1) * step;
            if (o == 1 && iter > 0) {
                sn[k][1] = bestSin[k];
                cs[k][1] = bestCos[k];
                continue;
            }
            int known = -1;
            for (int q = 0; iter > 0 && q < 3; q++)
                if (sameBits(lastValue[k][q], value[k][o])) known = q;
            if (known >= 0) {
                sn[k][o] = lastSn[k][known];
                cs[k][o] = lastCs[k][known];
            } else {
                sn[k][o] = std::sin(value[k][o]);
                cs[k][o] = std::cos(value[k][o]);
            }
        }
    }
}

// The angle search shared by the one- and two-camera variants. Candidates
// whose error is not below 1e9 (including infinite and undefined errors from
// points on the camera plane) are never taken; if none of the first
// iteration is, there is no estimate and the rotation stays untouched.
static double searchRotation(double rotation[3][3], const double T[3], const PoseView* views,
                             int viewCount, int total)
{
    if (total < 1) return -1.0;
    double start[3][3];
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) start[r][c] = rotation[r][c];
    double ang[3];
    arPoseRotationToAngles(start, &ang[0], &ang[1], &ang[2]);

    // The projection's last column depends on the translation alone.
    double translated[2][3];
    for (int v = 0; v < viewCount && v < 2; v++) {
        const double(*Q)[4] = views[v].camera;
        for (int i = 0; i < 3; i++)
            translated[v][i] = Q[i][0] * T[0] + Q[i][1] * T[1] + Q[i][2] * T[2] + Q[i][3];
    }

    // Candidates four at a time where the processor has AVX2 (the same errors).
    auto errorsOf = candidateErrors;
#ifdef QUORVIX_X86
    if (arPathGet() == AR_PATH_AVX2) errorsOf = candidateErrorsAvx2;
#endif
    double step = kInitialStep;
    double best[3] = {0.0, 0.0, 0.0};
    int offset[3] = {0, 0, 0};
    double bestError = kNoCandidate;
    double value[3][3] = {}, sn[3][3] = {}, cs[3][3] = {}, bestSin[3] = {}, bestCos[3] = {};
    for (int iter = 0; iter < kSearchIterations; iter++) {
        angleValues(ang, step, iter, bestSin, bestCos, value, sn, cs);
        double errors[27];
        errorsOf(sn, cs, views, viewCount, translated, errors);
        bestError = kNoCandidate;
        bool found = false;
        for (int c = 0; c < 27; c++) {
            if (!(errors[c] < bestError)) continue;
            const int j = c / 9, k = c / 3 % 3, l = c % 3;
            bestError = errors[c];
            best[0] = value[0][j];
            best[1] = value[1][k];
            best[2] = value[2][l];
            offset[0] = j - 1;
            offset[1] = k - 1;
            offset[2] = l - 1;
            found = true;
        }
        if (iter == 0 && !found) return -1.0;
        if (found) {
            for (int k = 0; k < 3; k++) {
                bestSin[k] = sn[k][offset[k] + 1];
                bestCos[k] = cs[k][offset[k] + 1];
            }
        }
        if (offset[0] == 0 && offset[1] == 0 && offset[2] == 0) step *= 0.5;
        ang[0] = best[0];
        ang[1] = best[1];
        ang[2] = best[2];
    }
    arPoseAnglesToRotation(best[0], best[1], best[2], rotation);
    return bestError / total;
}

double arPoseRefineRotation(double rotation[3][3], const double translation[3],
                            const double P[3][4], const double (*model)[3],
                            const double (*screen)[2], int n)
{
    if (rotation == nullptr || translation == nullptr || P == nullptr || model == nullptr ||
        screen == nullptr || n < 1)
        return -1.0;
    PoseView view = {P, model, screen, n};
    return searchRotation(rotation, translation, &view, 1, n);
}

double arPoseRefineRotationStereo(double rotation[3][3], const double translation[3],
                                  const arCameraPairParam* pair, const double (*firstModel)[3],
                                  const double (*firstScreen)[2], int firstCount,
                                  const double (*secondModel)[3], const double (*secondScreen)[2],
                                  int secondCount)
{
    if (rotation == nullptr || translation == nullptr || pair == nullptr || firstCount < 0 ||
        secondCount < 0 || (firstCount > 0 && (firstModel == nullptr || firstScreen == nullptr)) ||
        (secondCount > 0 && (secondModel == nullptr || secondScreen == nullptr)))
        return -1.0;
    // The second camera's projection does not depend on the angles.
    double second[3][4];
    cameraWithExtra(pair->secondMatrix, pair->firstToSecond, second);
    PoseView views[2] = {{pair->firstMatrix, firstModel, firstScreen, firstCount},
                         {second, secondModel, secondScreen, secondCount}};
    return searchRotation(rotation, translation, views, 2, firstCount + secondCount);
}

// T minimising the algebraic residuals (screen residual times depth) for rotation R.
static bool solveTranslation(const double R[3][3], const double (*model)[3],
                             const double (*screen)[2], int n, const double P[3][4], arMat* A,
                             arMat* At, arMat* b, arMat* N, arMat* r, arMat* T, double out[3])
{
    for (int i = 0; i < n; i++) {
        const double* m = model[i];
        double w[3];
        for (int k = 0; k < 3; k++) w[k] = R[k][0] * m[0] + R[k][1] * m[1] + R[k][2] * m[2];
        double u = screen[i][0], v = screen[i][1];
        double row0[3] = {P[0][0], P[0][1], P[0][2] - u};
        double row1[3] = {0.0, P[1][1], P[1][2] - v};
        for (int c = 0; c < 3; c++) {
            AR_MAT(A, 2 * i, c) = AR_MAT(At, c, 2 * i) = row0[c];
            AR_MAT(A, 2 * i + 1, c) = AR_MAT(At, c, 2 * i + 1) = row1[c];
        }
        AR_MAT(b, 2 * i, 0) = u * w[2] - P[0][0] * w[0] - P[0][1] * w[1] - P[0][2] * w[2];
        AR_MAT(b, 2 * i + 1, 0) = v * w[2] - P[1][1] * w[1] - P[1][2] * w[2];
    }
    if (arMatProduct(N, At, A) < 0 || arMatProduct(r, At, b) < 0) return false;
    // A singular normal matrix leaves the translation undetermined.
    if (arMatInvertInPlace(N) < 0) return false;
    if (arMatProduct(T, N, r) < 0) return false;
    for (int k = 0; k < 3; k++) {
        out[k] = AR_MAT(T, k, 0);
        if (!std::isfinite(out[k])) return false;
    }
    return true;
}

double arPoseSolveCentred(double rotation[3][3], const double (*screen)[2],
                          const double (*model)[3], int n, double transform[3][4],
                          const double distortion[4], const double P[3][4])
{
    if (rotation == nullptr || screen == nullptr || model == nullptr || transform == nullptr ||
        distortion == nullptr || P == nullptr)
        return -1.0;
    if (n < 1 || n > AR_POSE_POINT_MAX) return -1.0;

    for (int i = 0; i < n; i++) {
        if (arSettingsInForce().poseCornerSpace == 1) {
            arCameraIdealToObserved(distortion, screen[i][0], screen[i][1],
                                    &arPoseScreenBuffer[i][0], &arPoseScreenBuffer[i][1]);
        } else {
            arPoseScreenBuffer[i][0] = screen[i][0];
            arPoseScreenBuffer[i][1] = screen[i][1];
        }
    }

    // The least-squares system in module buffers: no allocation per solve.
    arMat aMat = {arPoseSystemA, 2 * n, 3}, atMat = {arPoseSystemAt, 3, 2 * n},
          bMat = {arPoseSystemB, 2 * n, 1}, nMat = {arPoseSystemN, 3, 3},
          rMat = {arPoseSystemR, 3, 1}, tMat = {arPoseSystemT, 3, 1};
    arMat *A = &aMat, *At = &atMat, *b = &bMat, *N = &nMat, *r = &rMat, *Tm = &tMat;

    double R[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) R[i][j] = rotation[i][j];
    double T[3];
    double error = -1.0;
    bool ok = true;
    for (int pass = 0; ok && pass < 2; pass++) {
        ok = solveTranslation(R, model, arPoseScreenBuffer, n, P, A, At, b, N, r, Tm, T);
        if (ok) {
            error = arPoseRefineRotation(R, T, P, model, arPoseScreenBuffer, n);
            ok = error >= 0.0;
        }
    }

    if (!ok) return -1.0;

    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            rotation[i][j] = R[i][j];
            transform[i][j] = R[i][j];
        }
        transform[i][3] = T[i];
    }
    return error;
}
