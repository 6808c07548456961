/*
 * Checks the matrix and vector routines against hand-worked results, exact where the arithmetic
 * allows and within a tolerance elsewhere. MatHolder owns the matrices it creates and converts to
 * the raw pointer the calls take, so they are released even when an ASSERT leaves the test early.
 * Inversion overwrites its input, so the tests keep the original values apart and
 * expectIdentityProduct multiplies them by the result. Refusal tests also look at the data
 * afterwards, where a failure must leave it unwritten.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "math/matrix.h"

namespace {

// Values are given row by row and must not outnumber rows * cols. Do not copy a holder: both
// copies would destroy the same matrix.
struct MatHolder {
    arMat* m;
    MatHolder(int rows, int cols, std::vector<double> values = {}) : m(arMatCreate(rows, cols))
    {
        for (size_t i = 0; i < values.size(); i++) m->data[i] = values[i];
    }
    ~MatHolder() { arMatDestroy(m); }
    arMat* operator->() const { return m; }
    operator arMat*() const { return m; }
};

// Multiplies the original, a packed row-by-row array, by the inverse and compares each element
// with the identity.
void expectIdentityProduct(const std::vector<double>& a, const arMat* inverse)
{
    const int n = inverse->rows;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double sum = 0.0;
            for (int k = 0; k < n; k++) sum += a[i * n + k] * AR_MAT(inverse, k, j);
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12) << "at " << i << "," << j;
        }
}

TEST(MatrixInverse, InvertsWellConditionedMatrices)
{
    const std::vector<std::vector<double>> cases = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},         // identity
        {0, 1, 0, 0, 0, 1, 1, 0, 0},         // permutation
        {2, -1, 0, -1, 2, -1, 0, -1, 2},     // needs no swap
        {0.5, 3, -2, 7, 0.25, 1, -4, 2, 9},  // needs swaps
        {4, 3, 0, 1, 1e-3, 6, 2, 0, 5, 7, -1, 2, 0, 3, 8, 1},
    };
    for (const auto& values : cases) {
        // Recovers the side from the element count: 9 gives 3, 16 gives 4.
        const int n = static_cast<int>(std::lround(std::sqrt(values.size())));
        MatHolder m(n, n, values);
        ASSERT_EQ(arMatInvertInPlace(m), 0);
        expectIdentityProduct(values, m);
    }
}

TEST(MatrixInverse, PermutationInvertsToItsTransposeExactly)
{
    MatHolder m(4, 4, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0});
    ASSERT_EQ(arMatInvertInPlace(m), 0);
    const double transpose[16] = {0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0};
    for (int i = 0; i < 16; i++) EXPECT_EQ(m->data[i], transpose[i]) << i;
}

TEST(MatrixInverse, OneByOneTakesTheReciprocalWithoutSingularTest)
{
    MatHolder m(1, 1, {0.0});
    EXPECT_EQ(arMatInvertInPlace(m), 0);
    // 1 / 0.0 is infinity in IEEE arithmetic, and the call still reports success. Larger matrices
    // with a zero pivot are refused.
    EXPECT_EQ(m->data[0], std::numeric_limits<double>::infinity());
}

TEST(MatrixInverse, PivotThresholdIsInclusiveAt1e10)
{
    struct Case {
        double pivot;
        int result;
    };
    // The second step's only pivot candidate is the middle diagonal element.
    for (const Case& c : {Case{1e-10, -1}, Case{1.0000001e-10, 0}, Case{0.0, -1}}) {
        // Step one takes the 1 in the corner and leaves the rest unchanged, so c.pivot reaches the
        // threshold test unaltered.
        MatHolder m(3, 3, {1, 0, 0, 0, c.pivot, 0, 0, 0, 1});
        EXPECT_EQ(arMatInvertInPlace(m), c.result) << c.pivot;
        if (c.result == 0) {
            EXPECT_DOUBLE_EQ(AR_MAT(m.m, 1, 1), 1.0 / c.pivot);
        }
    }
    MatHolder zeros(3, 3, std::vector<double>(9, 0.0));
    EXPECT_EQ(arMatInvertInPlace(zeros), -1);
}

TEST(MatrixInverse, EqualPivotCandidatesTakeTheUpperRow)
{
    // Singular, so the elimination stops after step 0 and the block shows which
    // row was the pivot: row 0 gives (2 1; 0 1), row 1 would give (2 -1; 0 1).
    double block[4] = {1, 2, -1, -2};
    // With pivot 1, row 0 becomes 2/1 and 1/1. Row 1 becomes -2 - (-1)(2) = 0 and -(-1)(1) = 1.
    // The next pivot is that 0, so the call fails with the half-done block left in place.
    EXPECT_EQ(arMatInvertBlock(block, 2, 2), nullptr);
    EXPECT_EQ(block[0], 2.0);
    EXPECT_EQ(block[1], 1.0);
    EXPECT_EQ(block[2], 0.0);
    EXPECT_EQ(block[3], 1.0);
}

TEST(MatrixInverse, BlockHonoursTheRowStride)
{
    // 3x3 block inside rows of 5; the two extra columns must stay untouched.
    double block[15] = {2, 0, 1, 99, 98, 1, 3, 0, 97, 96, 0, 1, 4, 95, 94};
    // The same block packed without the extra columns, kept because the call overwrites its input.
    const std::vector<double> a = {2, 0, 1, 1, 3, 0, 0, 1, 4};
    ASSERT_EQ(arMatInvertBlock(block, 3, 5), block);
    for (int i = 0; i < 3; i++) {
        // The extra columns hold 99, 97, 95 and 98, 96, 94 from top to bottom.
        EXPECT_EQ(block[i * 5 + 3], 99.0 - 2 * i);
        EXPECT_EQ(block[i * 5 + 4], 98.0 - 2 * i);
        for (int j = 0; j < 3; j++) {
            double sum = 0.0;
            for (int k = 0; k < 3; k++) sum += a[i * 3 + k] * block[k * 5 + j];
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12);
        }
    }
}

TEST(MatrixInverse, SizeLimitsAreRefusedUntouched)
{
    // 50 is the largest size the permutation record holds; 51 must not run.
    for (int n : {50, 51}) {
        MatHolder m(n, n);
        // Multiples of n + 1 are the diagonal. At n = 51 the other elements of a row add up to 0.5
        // against 2.0, so the matrix is far from singular and only its size can cause the refusal.
        for (int i = 0; i < n * n; i++) m->data[i] = (i % (n + 1) == 0) ? 2.0 : 0.01;
        const std::vector<double> before(m->data, m->data + n * n);
        if (n == 50) {
            EXPECT_EQ(arMatInvertInPlace(m), 0);
            expectIdentityProduct(before, m);
        } else {
            EXPECT_EQ(arMatInvertInPlace(m), -1);
            EXPECT_EQ(arMatInvertBlock(m->data, n, n), nullptr);
            EXPECT_EQ(std::vector<double>(m->data, m->data + n * n), before);
        }
    }
    double one = 3.0;
    EXPECT_EQ(arMatInvertBlock(&one, 0, 1), nullptr);
    MatHolder rect(2, 3, {1, 0, 0, 0, 1, 0});
    EXPECT_EQ(arMatInvertInPlace(rect), -1);
}

TEST(MatrixProduct, MultipliesAndRefusesMisfitsWithoutWriting)
{
    MatHolder left(2, 3, {1, 2, 3, 4, 5, 6});
    MatHolder right(3, 2, {7, 8, 9, 10, 11, 12});
    MatHolder out(2, 2);
    ASSERT_EQ(arMatProduct(out, left, right), 0);
    // The first element is 1*7 + 2*9 + 3*11 = 58.
    EXPECT_EQ(std::vector<double>(out->data, out->data + 4),
              (std::vector<double>{58, 64, 139, 154}));

    MatHolder wrong(3, 3, std::vector<double>(9, -7.0));
    EXPECT_EQ(arMatProduct(wrong, left, right), -1);  // destination size
    EXPECT_EQ(arMatProduct(out, left, left), -1);     // inner sizes
    EXPECT_EQ(std::vector<double>(wrong->data, wrong->data + 9), std::vector<double>(9, -7.0));
    EXPECT_EQ(out->data[0], 58.0);

    MatHolder square(2, 2, {1, 2, 3, 4});
    // Writing into an operand would spoil elements still to be read, so the call refuses and the
    // data stays.
    EXPECT_EQ(arMatProduct(square, square, square), -1);  // destination is an operand
    EXPECT_EQ(square->data[3], 4.0);
}

TEST(MatrixCopy, CloneCopiesAndCopyIntoChecksSizes)
{
    MatHolder a(2, 2, {1, 2, 3, 4});
    arMat* b = arMatClone(a);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->data, a->data);
    EXPECT_EQ(std::vector<double>(b->data, b->data + 4), (std::vector<double>{1, 2, 3, 4}));
    MatHolder c(4, 1);
    // Both hold four elements, so the shapes must be compared, not the counts.
    EXPECT_EQ(arMatCopyInto(c, a), -1);
    arMatDestroy(b);
}

TEST(VectorDot, SumsProducts)
{
    arVec* a = arVecCreate(3);
    arVec* b = arVecCreate(3);
    for (int i = 0; i < 3; i++) {
        a->data[i] = i + 1;
        b->data[i] = 2 - i;
    }
    EXPECT_EQ(arVecDot(a, b), 2.0 + 2.0 + 0.0);
    arVecDestroy(a);
    arVecDestroy(b);
}

TEST(VectorDotDeathTest, DifferentLengthsAbortLoudly)
{
    double x[3] = {1, 2, 3};
    arVec a = {x, 3};
    arVec b = {x, 2};
    // The backslashes make the parentheses literal in the pattern. The abort happens in a child
    // process, so the test program goes on.
    EXPECT_DEATH(arVecDot(&a, &b), "lengths differ \\(3 and 2\\)");
}

}  // namespace
