#include "pose/initial_rotation.h"

#include <cmath>
#include <utility>

#include "math/matrix.h"

static bool finite3(const double v[3])
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

int arPoseOrientAxis(double axis[3], const double start[2], const double end[2],
                     const double P[3][4])
{
    double inv[9];
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) inv[r * 3 + c] = P[r][c];
    // A singular camera matrix gives no viewing ray at all.
    if (arMatInvertBlock(inv, 3, 3) == nullptr) return -1;

    double s[3] = {10.0 * start[0], 10.0 * start[1], 10.0};
    double q0[3], q1[3];
    for (int r = 0; r < 3; r++) {
        q0[r] = inv[r * 3 + 0] * s[0] + inv[r * 3 + 1] * s[1] + inv[r * 3 + 2] * s[2];
        q1[r] = q0[r] + axis[r];
    }
    double h0 = P[2][0] * q0[0] + P[2][1] * q0[1] + P[2][2] * q0[2];
    double h1 = P[2][0] * q1[0] + P[2][1] * q1[1] + P[2][2] * q1[2];
    if (h0 == 0.0 || h1 == 0.0 || !std::isfinite(h0) || !std::isfinite(h1)) return -1;
    double p0x = (P[0][0] * q0[0] + P[0][1] * q0[1] + P[0][2] * q0[2]) / h0;
    double p0y = (P[1][0] * q0[0] + P[1][1] * q0[1] + P[1][2] * q0[2]) / h0;
    double p1x = (P[0][0] * q1[0] + P[0][1] * q1[1] + P[0][2] * q1[2]) / h1;
    double p1y = (P[1][0] * q1[0] + P[1][1] * q1[1] + P[1][2] * q1[2]) / h1;

    double dot = (end[0] - start[0]) * (p1x - p0x) + (end[1] - start[1]) * (p1y - p0y);
    if (dot < 0.0) {
        axis[0] = -axis[0];
        axis[1] = -axis[1];
        axis[2] = -axis[2];
    }
    return 0;
}

// The two unit vectors r with r.n = 0 and r.v = D, solving for z last. The
// three possible 2x2 systems have the components of the unit vector n x v as
// determinants; the largest one is taken, since a small one (even one that is
// zero only up to rounding) turns X and Y into noise.
static bool perpendicularCandidates(const double vIn[3], const double nIn[3], double D,
                                    double candA[3], double candB[3])
{
    double v[3] = {vIn[0], vIn[1], vIn[2]};
    double n[3] = {nIn[0], nIn[1], nIn[2]};
    const double keep = std::fabs(n[1] * v[0] - v[1] * n[0]);
    const double swapYZ = std::fabs(n[2] * v[0] - v[2] * n[0]);
    const double swapXZ = std::fabs(n[2] * v[1] - v[2] * n[1]);
    int swapA = 0, swapB = 0;  // components exchanged, undone at the end
    if (swapYZ > keep && swapYZ >= swapXZ) {
        swapA = 1;
        swapB = 2;
    } else if (swapXZ > keep && swapXZ > swapYZ) {
        swapA = 0;
        swapB = 2;
    }
    if (swapA != swapB) {
        std::swap(v[swapA], v[swapB]);
        std::swap(n[swapA], n[swapB]);
    }
    double det = n[1] * v[0] - v[1] * n[0];
    if (det == 0.0) return false;
    double other = n[0] * v[1] - v[0] * n[1];
    double p = (v[1] * n[2] - n[1] * v[2]) / det;
    double q = n[1] * D / det;
    double r = (v[0] * n[2] - n[0] * v[2]) / other;
    double s = n[0] * D / other;

    double A = p * p + r * r + 1.0;
    double B = p * q + r * s;
    double K = q * q + s * s - 1.0;
    double disc = B * B - A * K;
    if (disc < 0.0) {
        // For unit inputs the exact discriminant is never negative; it is 0
        // for axes that are already perpendicular, and rounding (mostly in
        // K = q^2 + s^2 - 1) can push it just below. Only a clearly negative
        // value means there is no solution.
        double scale = B * B + A * (q * q + s * s + 1.0);
        if (disc < -1e-10 * scale) return false;
        disc = 0.0;
    }
    double root = std::sqrt(disc);
    double za = (-B + root) / A;
    double zb = (-B - root) / A;
    candA[0] = p * za + q;
    candA[1] = r * za + s;
    candA[2] = za;
    candB[0] = p * zb + q;
    candB[1] = r * zb + s;
    candB[2] = zb;
    if (swapA != swapB) {
        std::swap(candA[swapA], candA[swapB]);
        std::swap(candB[swapA], candB[swapB]);
    }
    return true;
}

int arPoseOrthogonaliseAxes(double axes[6])
{
    const double* u = axes;
    const double* w = axes + 3;
    double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len == 0.0 || !std::isfinite(len)) return -1;
    n[0] /= len;
    n[1] /= len;
    n[2] /= len;

    double k = std::fabs(u[0] * w[0] + u[1] * w[1] + u[2] * w[2]);
    if (k > 1.0) k = 1.0;  // rounding on nearly parallel unit axes
    double D = (std::sqrt(1.0 + k) + std::sqrt(1.0 - k)) * 0.5;

    double x[2][3], y[2][3];
    if (!perpendicularCandidates(u, n, D, x[0], x[1])) return -1;
    if (!perpendicularCandidates(w, n, D, y[0], y[1])) return -1;

    // Pairs in the order (a,a), (a,b), (b,a), (b,b); the later pair wins ties.
    int bestX = 0, bestY = 0;
    double best = 0.0;
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 2; j++) {
            double d = std::fabs(x[i][0] * y[j][0] + x[i][1] * y[j][1] + x[i][2] * y[j][2]);
            if ((i == 0 && j == 0) || d <= best) {
                best = d;
                bestX = i;
                bestY = j;
            }
        }
    }
    if (!finite3(x[bestX]) || !finite3(y[bestY])) return -1;
    for (int c = 0; c < 3; c++) {
        axes[c] = x[bestX][c];
        axes[3 + c] = y[bestY][c];
    }
    return 0;
}

int arPoseInitialRotation(const arMarker* marker, const double P[3][4], double rotation[3][3])
{
    if (marker == nullptr || P == nullptr || rotation == nullptr) return -1;
    const int d = marker->direction;
    if (d < 0 || d > 3) return -1;

    double axes[6];  // x axis, then y axis
    for (int i = 0; i < 2; i++) {
        const double* l1 = marker->lines[(4 - d + i) % 4];
        const double* l2 = marker->lines[(6 - d + i) % 4];
        double w1 = l1[0] * l2[1] - l2[0] * l1[1];
        double w2 = l1[1] * l2[2] - l2[1] * l1[2];
        double w3 = l1[2] * l2[0] - l2[2] * l1[0];
        double* v = axes + 3 * i;
        v[0] = (P[0][1] * P[1][2] - P[0][2] * P[1][1]) * w1 + P[1][1] * w2 - P[0][1] * w3;
        v[1] = -P[0][0] * P[1][2] * w1 + P[0][0] * w3;
        v[2] = P[0][0] * P[1][1] * w1;
        double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // Coinciding lines have no intersection: nothing to normalise.
        if (len == 0.0 || !std::isfinite(len)) return -1;
        v[0] /= len;
        v[1] /= len;
        v[2] /= len;
    }

    if (arPoseOrientAxis(axes, marker->corners[(4 - d) % 4], marker->corners[(5 - d) % 4], P) < 0)
        return -1;
    if (arPoseOrientAxis(axes + 3, marker->corners[(7 - d) % 4], marker->corners[(4 - d) % 4], P) <
        0)
        return -1;
    if (arPoseOrthogonaliseAxes(axes) < 0) return -1;

    const double* x = axes;
    const double* y = axes + 3;
    double z[3] = {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
    double len = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
    if (len == 0.0 || !std::isfinite(len)) return -1;
    for (int r = 0; r < 3; r++) {
        rotation[r][0] = x[r];
        rotation[r][1] = y[r];
        rotation[r][2] = z[r] / len;
    }
    return 0;
}
