#include "pose/converge.h"

#include <cmath>
#include <utility>

namespace {

constexpr int kMaxPoints = 500;
constexpr int kMaxIterations = 100;

struct Pose {
    double R[3][3];
    double T[3];
};

// Sum of squared residuals; false when a point is not in front of the camera.
bool cost(const Pose& p, const double (*screen)[2], const double (*model)[3], int n,
          const double P[3][4], double* sum)
{
    double s = 0.0;
    for (int i = 0; i < n; i++) {
        double c[3], x[3];
        for (int k = 0; k < 3; k++)
            c[k] = p.R[k][0] * model[i][0] + p.R[k][1] * model[i][1] + p.R[k][2] * model[i][2] +
                   p.T[k];
        for (int k = 0; k < 3; k++)
            x[k] = P[k][0] * c[0] + P[k][1] * c[1] + P[k][2] * c[2] + P[k][3];
        if (!(x[2] > 0.0)) return false;
        const double du = x[0] / x[2] - screen[i][0], dv = x[1] / x[2] - screen[i][1];
        s += du * du + dv * dv;
    }
    *sum = s;
    return std::isfinite(s);
}

// Normal equations J'J and J'r of the residuals for a turn w applied on the
// left of R and a shift of T.
void normalEquations(const Pose& p, const double (*screen)[2], const double (*model)[3], int n,
                     const double P[3][4], double A[6][6], double g[6])
{
    for (int r = 0; r < 6; r++) {
        g[r] = 0.0;
        for (int c = 0; c < 6; c++) A[r][c] = 0.0;
    }
    for (int i = 0; i < n; i++) {
        double q[3], c[3], x[3];
        for (int k = 0; k < 3; k++) {
            q[k] = p.R[k][0] * model[i][0] + p.R[k][1] * model[i][1] + p.R[k][2] * model[i][2];
            c[k] = q[k] + p.T[k];
        }
        for (int k = 0; k < 3; k++)
            x[k] = P[k][0] * c[0] + P[k][1] * c[1] + P[k][2] * c[2] + P[k][3];
        const double u = x[0] / x[2], v = x[1] / x[2];
        const double res[2] = {u - screen[i][0], v - screen[i][1]};
        for (int row = 0; row < 2; row++) {
            const double proj = row == 0 ? u : v;
            double d[3];  // derivative of the screen coordinate by the camera point
            for (int k = 0; k < 3; k++) d[k] = (P[row][k] - proj * P[2][k]) / x[2];
            // A turn w moves the camera point by w x q.
            const double J[6] = {d[1] * (-q[2]) + d[2] * q[1],
                                 d[0] * q[2] + d[2] * (-q[0]),
                                 d[0] * (-q[1]) + d[1] * q[0],
                                 d[0],
                                 d[1],
                                 d[2]};
            for (int r = 0; r < 6; r++) {
                g[r] += J[r] * res[row];
                for (int cc = 0; cc < 6; cc++) A[r][cc] += J[r] * J[cc];
            }
        }
    }
}

// Gaussian elimination with partial pivoting; false when singular.
bool solve6(double A[6][6], double b[6], double x[6])
{
    for (int col = 0; col < 6; col++) {
        int pivot = col;
        for (int r = col + 1; r < 6; r++)
            if (std::fabs(A[r][col]) > std::fabs(A[pivot][col])) pivot = r;
        if (!(std::fabs(A[pivot][col]) > 0.0)) return false;
        if (pivot != col) {
            for (int c = 0; c < 6; c++) std::swap(A[col][c], A[pivot][c]);
            std::swap(b[col], b[pivot]);
        }
        for (int r = col + 1; r < 6; r++) {
            const double f = A[r][col] / A[col][col];
            for (int c = col; c < 6; c++) A[r][c] -= f * A[col][c];
            b[r] -= f * b[col];
        }
    }
    for (int r = 5; r >= 0; r--) {
        double s = b[r];
        for (int c = r + 1; c < 6; c++) s -= A[r][c] * x[c];
        x[r] = s / A[r][r];
        if (!std::isfinite(x[r])) return false;
    }
    return true;
}

// next = exp([w]) R, T + t.
void step(const Pose& p, const double delta[6], Pose* next)
{
    const double w[3] = {delta[0], delta[1], delta[2]};
    const double angle = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    double E[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    if (angle > 0.0) {
        const double k[3] = {w[0] / angle, w[1] / angle, w[2] / angle};
        const double s = std::sin(angle), c = 1.0 - std::cos(angle);
        const double K[3][3] = {{0, -k[2], k[1]}, {k[2], 0, -k[0]}, {-k[1], k[0], 0}};
        for (int r = 0; r < 3; r++)
            for (int col = 0; col < 3; col++) {
                double kk = 0.0;
                for (int m = 0; m < 3; m++) kk += K[r][m] * K[m][col];
                E[r][col] += s * K[r][col] + c * kk;
            }
    }
    for (int r = 0; r < 3; r++) {
        for (int col = 0; col < 3; col++)
            next->R[r][col] = E[r][0] * p.R[0][col] + E[r][1] * p.R[1][col] + E[r][2] * p.R[2][col];
        next->T[r] = p.T[r] + delta[3 + r];
    }
}

// Whether a step turns the pose by under 1e-12 rad and shifts it by under
// 1e-12 of its distance: far below what a pixel can show.
bool negligible(const double delta[6], const Pose& p)
{
    const double turn = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
    const double shift = std::sqrt(delta[3] * delta[3] + delta[4] * delta[4] + delta[5] * delta[5]);
    const double distance = std::sqrt(p.T[0] * p.T[0] + p.T[1] * p.T[1] + p.T[2] * p.T[2]);
    return turn < 1e-12 && shift < 1e-12 * distance;
}

}  // namespace

extern "C" double arPoseConverge(const double (*screen)[2], const double (*model)[3], int n,
                                 const double P[3][4], double transform[3][4])
{
    if (screen == nullptr || model == nullptr || P == nullptr || transform == nullptr || n < 1 ||
        n > kMaxPoints)
        return -1.0;
    Pose pose;
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) pose.R[r][c] = transform[r][c];
        pose.T[r] = transform[r][3];
    }
    double current;
    if (!cost(pose, screen, model, n, P, &current)) return -1.0;

    double lambda = 1e-3;
    for (int iter = 0; iter < kMaxIterations && current > 0.0; iter++) {
        double A[6][6], g[6];
        normalEquations(pose, screen, model, n, P, A, g);
        bool improved = false;
        // Raise the damping until a step lowers the error, or give up.
        while (!improved && lambda < 1e12) {
            double M[6][6], b[6], delta[6];
            for (int r = 0; r < 6; r++) {
                for (int c = 0; c < 6; c++) M[r][c] = A[r][c];
                M[r][r] += lambda * (A[r][r] > 0.0 ? A[r][r] : 1.0);
                b[r] = -g[r];
            }
            Pose next;
            double e;
            const bool solved = solve6(M, b, delta);
            if (solved) {
                step(pose, delta, &next);
                if (cost(next, screen, model, n, P, &e) && e < current) {
                    const double gain = current - e;
                    const bool tiny = negligible(delta, pose);
                    pose = next;
                    improved = true;
                    lambda = lambda > 1e-9 ? lambda * 0.1 : lambda;
                    const bool settled = tiny || gain <= 1e-14 * current;
                    current = e;
                    if (settled) iter = kMaxIterations;
                    continue;
                }
            }
            // A larger damping only shortens the step: once a refused step
            // moves the pose by less than this, no later one can matter.
            if (solved && negligible(delta, pose)) break;
            lambda *= 10.0;
        }
        if (!improved) break;
    }
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) transform[r][c] = pose.R[r][c];
        transform[r][3] = pose.T[r];
    }
    return current / n;
}
