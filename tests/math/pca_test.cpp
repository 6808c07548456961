/*
 * Checks three parts of principal component analysis from the bottom up: the reflection vector,
 * the eigenvectors of a symmetric matrix, and the axes, shares and mean of a point set with one
 * observation per row. An axis may come out with either sign, so the tests rely on properties a
 * sign does not change, such as unit length, orthogonality and captured energy. Random inputs come
 * from Lcg with fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "math/pca.h"

namespace {

// The caller owns the result and must pass it to arMatDestroy. Without values the contents are
// whatever arMatCreate leaves.
arMat* makeMat(int rows, int cols, const std::vector<double>& values = {})
{
    arMat* m = arMatCreate(rows, cols);
    for (size_t i = 0; i < values.size(); i++) m->data[i] = values[i];
    return m;
}

// Deterministic values in [-1, 1).
struct Lcg {
    uint32_t state;
    double next()
    {
        // Unsigned arithmetic wraps at 2^32. The shift keeps the upper 24 bits, so dividing by
        // 2^23 gives [0, 2) before the 1 is taken off.
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / double(1 << 23) - 1.0;
    }
};

// For (3, 4) the length is 5: dividing by it and adding 1 to the first element gives (1.6, 0.8),
// and dividing by sqrt(1.6) gives (8, 4) / sqrt(40). Reflecting (3, 4) with that vector yields
// (-5, 0), whose first element is the result. The result takes the opposite sign to the first
// element, so the 1 is added to its magnitude and nothing cancels. A zero vector stays zero.
TEST(Reflector, MakesReflectionVectorOfSquaredLengthTwo)
{
    const double root40 = std::sqrt(40.0);
    struct Case {
        double in[2];
        double out[2];
        double result;
    };
    for (const Case& c : {Case{{3, 4}, {8 / root40, 4 / root40}, -5},
                          Case{{-3, 4}, {-8 / root40, 4 / root40}, 5}, Case{{0, 0}, {0, 0}, 0}}) {
        double x[2] = {c.in[0], c.in[1]};
        arVec v = {x, 2};
        EXPECT_EQ(arVecReflector(&v), c.result);
        EXPECT_DOUBLE_EQ(x[0], c.out[0]);
        EXPECT_DOUBLE_EQ(x[1], c.out[1]);
    }
}

TEST(SymmetricEigen, DiagonalMatrixIsSortedWithoutSweeps)
{
    arMat* a = makeMat(4, 4, {1, 0, 0, 0, 0, 5, 0, 0, 0, 0, 3, 0, 0, 0, 0, 2});
    arVec* d = arVecCreate(4);
    ASSERT_EQ(arMatSymmetricEigen(a, d), 0);
    const double values[4] = {5, 3, 2, 1};
    // The diagonal 1, 5, 3, 2 sorts to 5, 3, 2, 1, which come from columns 1, 2, 3 and 0. Row i of
    // the matrix then holds the eigenvector of value i.
    const int axis[4] = {1, 2, 3, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(d->data[i], values[i]);
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(AR_MAT(a, i, j), j == axis[i] ? 1.0 : 0.0) << i << "," << j;
    }
    arMatDestroy(a);
    arVecDestroy(d);
}

TEST(SymmetricEigen, RowsAreOrthonormalEigenvectorsInDescendingOrder)
{
    Lcg rng{7};
    for (int n : {2, 3, 5, 8, 12}) {
        std::vector<double> s(n * n);
        // Fills both halves from one random value, since the routine needs a symmetric matrix.
        for (int i = 0; i < n; i++)
            for (int j = i; j < n; j++) s[i * n + j] = s[j * n + i] = rng.next() * 10.0;
        arMat* a = makeMat(n, n, s);
        arVec* d = arVecCreate(n);
        ASSERT_EQ(arMatSymmetricEigen(a, d), 0);
        // Sweeps stop once the coupling is below 1e-6 of the diagonal, so the
        // residual is of that order; the Rayleigh quotient and the trace are
        // much tighter.
        double scale = 0.0, trace = 0.0, valueSum = 0.0;
        for (int i = 0; i < n; i++) {
            scale = std::fmax(scale, std::fabs(d->data[i]));
            trace += s[i * n + i];
            valueSum += d->data[i];
        }
        // The eigenvalues of a symmetric matrix add up to its trace, so this catches a lost or
        // doubled value without looking at the vectors.
        EXPECT_NEAR(valueSum, trace, 1e-10 * n * scale);
        for (int i = 0; i < n; i++) {
            if (i > 0) {
                EXPECT_GE(d->data[i - 1], d->data[i]);
            }
            // The quotient is v * S * v for the unit vector v. Its error grows with the square of
            // the vector's error, which is why it is held to 1e-9 while the residual is allowed
            // 1e-5.
            double rayleigh = 0.0;
            for (int j = 0; j < n; j++) {
                double av = 0.0, dot = 0.0;
                for (int k = 0; k < n; k++) {
                    av += s[j * n + k] * AR_MAT(a, i, k);
                    dot += AR_MAT(a, i, k) * AR_MAT(a, j, k);
                }
                rayleigh += AR_MAT(a, i, j) * av;
                EXPECT_NEAR(av, d->data[i] * AR_MAT(a, i, j), 1e-5 * scale)
                    << "n=" << n << " vector " << i;
                // Row i against row j: 1 for the same row, 0 for two different ones.
                EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-12) << "n=" << n;
            }
            EXPECT_NEAR(rayleigh, d->data[i], 1e-9 * scale) << "n=" << n << " value " << i;
        }
        arMatDestroy(a);
        arVecDestroy(d);
    }
}

TEST(PrincipalComponents, PointsOnALine)
{
    arMat* points = makeMat(3, 2, {0, 0, 1, 0, 2, 0});
    arMat* axes = arMatCreate(2, 2);
    arVec* shares = arVecCreate(2);
    arVec* mean = arVecCreate(2);
    ASSERT_EQ(arMatPrincipalComponents(points, axes, shares, mean), 0);
    EXPECT_EQ(mean->data[0], 1.0);
    EXPECT_EQ(mean->data[1], 0.0);
    // The sign of an axis is arbitrary, hence the absolute value.
    EXPECT_DOUBLE_EQ(std::fabs(AR_MAT(axes, 0, 0)), 1.0);
    EXPECT_EQ(AR_MAT(axes, 0, 1), 0.0);
    EXPECT_EQ(shares->data[0], 1.0);
    EXPECT_EQ(shares->data[1], 0.0);
    // Nothing varies in the second direction, so its axis is a row of zeros and not a unit vector.
    // Callers cannot count on a full set of axes.
    EXPECT_EQ(AR_MAT(axes, 1, 0), 0.0);
    EXPECT_EQ(AR_MAT(axes, 1, 1), 0.0);
    // This is the x of the second point; subtracting the mean of 1 would have made it 0.
    EXPECT_EQ(points->data[2], 1.0);  // the caller's data is not centred in place
    arMatDestroy(points);
    arMatDestroy(axes);
    arVecDestroy(shares);
    arVecDestroy(mean);
}

TEST(PrincipalComponents, TiltedCrossHasKnownAxesAndShares)
{
    // +-2 along u = (0.6, 0.8) and +-1 along v = (-0.8, 0.6) about (10, -5):
    // covariance eigenvalues 2 and 0.5, shares 0.8 and 0.2.
    std::vector<double> p;
    // For t = 2 the point is (11.2, -3.4). The squares along u add up to 4 + 4 = 8, along v to 1 +
    // 1 = 2, and 8 / 10 and 2 / 10 are the expected shares.
    for (double t : {2.0, -2.0}) p.insert(p.end(), {10 + 0.6 * t, -5 + 0.8 * t});
    for (double t : {1.0, -1.0}) p.insert(p.end(), {10 - 0.8 * t, -5 + 0.6 * t});
    arMat* points = makeMat(4, 2, p);
    arMat* axes = arMatCreate(2, 2);
    arVec* shares = arVecCreate(2);
    arVec* mean = arVecCreate(2);
    ASSERT_EQ(arMatPrincipalComponents(points, axes, shares, mean), 0);
    EXPECT_NEAR(mean->data[0], 10.0, 1e-12);
    EXPECT_NEAR(mean->data[1], -5.0, 1e-12);
    EXPECT_NEAR(shares->data[0], 0.8, 1e-12);
    EXPECT_NEAR(shares->data[1], 0.2, 1e-12);
    // The product of two unit vectors is 1 or -1 only when they lie on the same line.
    EXPECT_NEAR(std::fabs(AR_MAT(axes, 0, 0) * 0.6 + AR_MAT(axes, 0, 1) * 0.8), 1.0, 1e-12);
    EXPECT_NEAR(std::fabs(AR_MAT(axes, 1, 0) * -0.8 + AR_MAT(axes, 1, 1) * 0.6), 1.0, 1e-12);
    arMatDestroy(points);
    arMatDestroy(axes);
    arVecDestroy(shares);
    arVecDestroy(mean);
}

TEST(PrincipalComponents, CoincidentPointsGiveZeroSharesNotNaN)
{
    arMat* points = makeMat(3, 2, {4, 4, 4, 4, 4, 4});
    arMat* axes = arMatCreate(2, 2);
    arVec* shares = arVecCreate(2);
    arVec* mean = arVecCreate(2);
    // The total variance is zero, so dividing by it would give 0 / 0. The call still reports
    // success.
    EXPECT_EQ(arMatPrincipalComponents(points, axes, shares, mean), 0);
    EXPECT_EQ(shares->data[0], 0.0);
    EXPECT_EQ(shares->data[1], 0.0);
    arMatDestroy(points);
    arMatDestroy(axes);
    arVecDestroy(shares);
    arVecDestroy(mean);
}

TEST(PrincipalComponents, RefusesDegenerateShapesAndWrongOutputs)
{
    struct Case {
        int rows, cols, axesRows, axesCols, shareLength, meanLength;
    };
    const Case cases[] = {
        {1, 5, 1, 5, 1, 5},  // one observation
        {5, 1, 1, 1, 1, 1},  // one variable
        {4, 3, 4, 3, 3, 3},  // axes must be min(r, c) rows
        {4, 3, 3, 3, 4, 3},  // shares must be min(r, c) long
        {4, 3, 3, 3, 3, 2},  // mean must be c long
    };
    for (const Case& c : cases) {
        arMat* points = makeMat(c.rows, c.cols, std::vector<double>(c.rows * c.cols, 1.0));
        arMat* axes = arMatCreate(c.axesRows, c.axesCols);
        arVec* shares = arVecCreate(c.shareLength);
        arVec* mean = arVecCreate(c.meanLength);
        // A marker value: finding it unchanged after the call shows that the refusal came before
        // any write to the shares.
        shares->data[0] = 42.0;
        EXPECT_EQ(arMatPrincipalComponents(points, axes, shares, mean), -1)
            << c.rows << "x" << c.cols;
        EXPECT_EQ(shares->data[0], 42.0);
        // The uncentred call takes no mean, so the case where only the mean is wrong does not
        // apply to it.
        if (c.meanLength == c.cols) {
            EXPECT_EQ(arMatPrincipalComponentsUncentred(points, axes, shares), -1);
        }
        arMatDestroy(points);
        arMatDestroy(axes);
        arVecDestroy(shares);
        arVecDestroy(mean);
    }
}

// Working from the products of rows keeps the eigenproblem at 8 x 8; products of columns would
// need 768 x 768. Each axis is then lifted back to 768 elements and must still have unit length.
TEST(PrincipalComponents, UncentredWideDataUsesRowGramAndGivesUnitAxes)
{
    // Eight pattern-sized rows: the work matrix is 8 x 8, the axes 768 long.
    const int r = 8, c = 768;
    Lcg rng{11};
    std::vector<double> x(r * c);
    for (double& v : x) v = 128.0 + 100.0 * rng.next();
    arMat* data = makeMat(r, c, x);
    arMat* axes = arMatCreate(r, c);
    arVec* shares = arVecCreate(r);
    ASSERT_EQ(arMatPrincipalComponentsUncentred(data, axes, shares), 0);

    double total = 0.0;
    // No mean is subtracted, so the total is the plain sum of squares.
    for (double v : x) total += v * v;
    double shareSum = 0.0;
    for (int i = 0; i < r; i++) {
        shareSum += shares->data[i];
        if (i > 0) {
            EXPECT_GE(shares->data[i - 1], shares->data[i]);
        }
        for (int j = 0; j < r; j++) {
            double dot = 0.0;
            for (int k = 0; k < c; k++) dot += AR_MAT(axes, i, k) * AR_MAT(axes, j, k);
            // Lifted axes inherit the eigenvectors' 1e-6-level convergence.
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-7) << i << "," << j;
        }
        // The energy of the data along axis i is its share of the total.
        double energy = 0.0;
        for (int row = 0; row < r; row++) {
            double along = 0.0;
            for (int k = 0; k < c; k++) along += x[row * c + k] * AR_MAT(axes, i, k);
            energy += along * along;
        }
        EXPECT_NEAR(energy / total, shares->data[i], 1e-9) << i;
    }
    // Eight axes are enough to span eight rows, so together they account for all the energy.
    EXPECT_NEAR(shareSum, 1.0, 1e-12);
    arMatDestroy(data);
    arMatDestroy(axes);
    arVecDestroy(shares);
}

}  // namespace
