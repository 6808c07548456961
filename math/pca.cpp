/*
 * Finds the principal axes of points stored one per row, through the eigenvectors of a Gram
 * matrix. The centred entry point subtracts the mean from a copy and scales it, while the
 * uncentred one uses the caller's data as it is; both then go through arMatPrincipalAxes. That
 * builds the smaller Gram matrix, which arMatSymmetricEigen reduces to tridiagonal form and then
 * diagonalises by QR sweeps. Eigenvectors are held one per row, sorted by falling value, and axes
 * whose value is below kValueFloor are set to zero.
 */
#include "math/pca.h"

#include <cmath>

// Eigenvalues below this are treated as zero: their axes are not defined.
static const double kValueFloor = 1e-16;

int arMatColumnMean(const arMat* points, arVec* mean)
{
    // At least one row is required because the sums are divided by the row count.
    if (points->rows <= 0 || points->cols <= 0 || mean->length != points->cols) return -1;
    const int rows = points->rows;
    const int cols = points->cols;
    for (int j = 0; j < cols; j++) mean->data[j] = 0.0;
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++) mean->data[j] += AR_MAT(points, i, j);
    for (int j = 0; j < cols; j++) mean->data[j] /= rows;
    return 0;
}

int arMatSubtractRow(arMat* points, const arVec* row)
{
    if (row->length != points->cols) return -1;
    for (int i = 0; i < points->rows; i++)
        for (int j = 0; j < points->cols; j++) AR_MAT(points, i, j) -= row->data[j];
    return 0;
}

// Forms X Xt, the dot products between rows. out must not share its elements with a, which is read
// throughout.
int arMatRowGram(const arMat* a, arMat* out)
{
    if (out->rows != a->rows || out->cols != a->rows) return -1;
    const int r = a->rows;
    const int c = a->cols;
    for (int i = 0; i < r; i++) {
        // The matrix is symmetric, and the earlier rows have already filled the elements mirrored
        // here.
        for (int j = 0; j < i; j++) AR_MAT(out, i, j) = AR_MAT(out, j, i);
        for (int j = i; j < r; j++) {
            double sum = 0.0;
            for (int k = 0; k < c; k++) sum += AR_MAT(a, i, k) * AR_MAT(a, j, k);
            AR_MAT(out, i, j) = sum;
        }
    }
    return 0;
}

// Forms Xt X, the dot products between columns, by the same half-and-mirror scheme as
// arMatRowGram.
int arMatColumnGram(const arMat* a, arMat* out)
{
    if (out->rows != a->cols || out->cols != a->cols) return -1;
    const int r = a->rows;
    const int c = a->cols;
    for (int i = 0; i < c; i++) {
        for (int j = 0; j < i; j++) AR_MAT(out, i, j) = AR_MAT(out, j, i);
        for (int j = i; j < c; j++) {
            double sum = 0.0;
            for (int k = 0; k < r; k++) sum += AR_MAT(a, k, i) * AR_MAT(a, k, j);
            AR_MAT(out, i, j) = sum;
        }
    }
    return 0;
}

// Replaces x by a vector u of squared length 2, so that I - u ut reflects x onto the first axis,
// and returns the resulting first element. For x = (3, 4), a is 5, u is (8, 4) / sqrt(40) and the
// result is -5. A zero vector is left alone and gives 0.
double arVecReflector(arVec* v)
{
    double a = std::sqrt(arVecDot(v, v));
    if (a == 0.0) return 0.0;
    // Giving a the sign of the first element makes the next line add magnitudes, so no digits are
    // lost by cancellation.
    if (v->data[0] < 0.0) a = -a;
    v->data[0] += a;
    const double f = 1.0 / std::sqrt(a * v->data[0]);
    for (int i = 0; i < v->length; i++) v->data[i] *= f;
    return -a;
}

// Householder reduction of the upper triangle; afterwards the matrix holds
// the accumulated orthogonal transformation, one basis vector per row.
int arMatTridiagonalise(arMat* matrix, arVec* diagonal, arVec* offDiagonal)
{
    const int n = matrix->rows;
    if (matrix->cols != n || diagonal->length != n || offDiagonal->length + 1 != n) return -1;
    double* d = diagonal->data;
    double* e = offDiagonal->data;

    for (int k = 0; k < n - 2; k++) {
        double* v = &AR_MAT(matrix, k, 0);
        d[k] = AR_MAT(matrix, k, k);
        // A view of row k right of the diagonal. The reflector is built in place and stays there
        // for the accumulation at the end.
        arVec x = {v + k + 1, n - k - 1};
        e[k] = arVecReflector(&x);
        // The row is already zero beyond the diagonal. Its zero tail later acts as an identity
        // reflection.
        if (e[k] == 0.0) continue;

        // The tail of d serves as scratch space for the product of the remaining block and v. Only
        // the upper triangle is valid, so elements left of the diagonal are read from their
        // mirrored place.
        for (int i = k + 1; i < n; i++) {
            double sum = 0.0;
            for (int j = k + 1; j < i; j++) sum += AR_MAT(matrix, j, i) * v[j];
            for (int j = i; j < n; j++) sum += AR_MAT(matrix, i, j) * v[j];
            d[i] = sum;
        }
        arVec dTail = {d + k + 1, n - k - 1};
        const double t = arVecDot(&x, &dTail) / 2.0;
        // Runs from the bottom up because row i uses d[j] for every j >= i, and these must already
        // have had t * v[j] taken off. Going down, the rows would mix corrected and uncorrected
        // entries.
        for (int i = n - 1; i > k; i--) {
            d[i] -= t * v[i];
            for (int j = i; j < n; j++) AR_MAT(matrix, i, j) -= v[i] * d[j] + d[i] * v[j];
        }
    }

    // The last 2 x 2 block is tridiagonal as it stands and needs no reflection.
    if (n >= 2) {
        d[n - 2] = AR_MAT(matrix, n - 2, n - 2);
        e[n - 2] = AR_MAT(matrix, n - 2, n - 1);
    }
    if (n >= 1) d[n - 1] = AR_MAT(matrix, n - 1, n - 1);

    // Runs backwards so that row k's reflector is read before the row is overwritten with a basis
    // vector. The rows below it are already finished and are zero up to column k, so the
    // reflection can start at column k + 1.
    for (int k = n - 1; k >= 0; k--) {
        double* v = &AR_MAT(matrix, k, 0);
        if (k < n - 2) {
            for (int i = k + 1; i < n; i++) {
                double t = 0.0;
                for (int j = k + 1; j < n; j++) t += v[j] * AR_MAT(matrix, i, j);
                for (int j = k + 1; j < n; j++) AR_MAT(matrix, i, j) -= t * v[j];
            }
        }
        for (int j = 0; j < n; j++) v[j] = 0.0;
        v[k] = 1.0;
    }
    return 0;
}

// One implicit symmetric QR step with Wilkinson shift on the block j..h;
// the rotations are applied to the rows of the transformation matrix.
static void qrSweep(arMat* a, double* d, double* e, int j, int h)
{
    const int n = a->cols;
    // The shift is the eigenvalue of the last 2 x 2 block that lies nearer d[h]. With d[h - 1] =
    // 4, d[h] = 1 and e[h] = 2, t is 1.5, s is 2.5 and the shift is 1 - 4 / 4 = 0, the block's
    // eigenvalues being 5 and 0.
    const double t = (d[h - 1] - d[h]) / 2.0;
    const double u = e[h] * e[h];
    double s = std::sqrt(t * t + u);
    // s takes the sign of t so that t + s does not cancel.
    if (t < 0.0) s = -s;
    double x = d[j] - d[h] + u / (t + s);
    double y = e[j + 1];

    for (int k = j; k < h; k++) {
        double c;
        // The rotation is chosen to make s * x + c * y zero. Dividing by the larger of the two
        // keeps tau within -1 to 1; if both are practically zero, the rotation is the identity.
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

        // Rotates the 2 x 2 block at k. What one diagonal element loses the other gains, so their
        // sum, and with it the sum of the eigenvalues, is kept.
        const double w = d[k] - d[k + 1];
        const double v = s * (w * s + 2.0 * c * e[k + 1]);
        d[k] -= v;
        d[k + 1] += v;
        // At k = j there is no coupled element above the block to update.
        if (k > j) e[k] = c * e[k] - s * y;
        e[k + 1] += s * (c * w - 2.0 * s * e[k + 1]);

        double* rowK = &AR_MAT(a, k, 0);
        double* rowK1 = &AR_MAT(a, k + 1, 0);
        for (int m = 0; m < n; m++) {
            const double p = rowK[m];
            const double q = rowK1[m];
            rowK[m] = c * p - s * q;
            rowK1[m] = s * p + c * q;
        }

        // The rotation creates an element outside the three diagonals. It becomes y, and the next
        // rotation pushes it one row further down until it leaves the block at h.
        if (k < h - 1) {
            x = e[k + 1];
            y = -s * e[k + 2];
            e[k + 2] = c * e[k + 2];
        }
    }
}

static bool coupled(const double* d, const double* e, int j)
{
    // The tolerance is relative to the neighbouring diagonal elements: for 3 and 1, a link of up
    // to 4e-6 counts as zero. The strict comparison makes a zero link uncoupled even between two
    // zeros. j must be at least 1.
    return 1e-6 * (std::fabs(d[j - 1]) + std::fabs(d[j])) < std::fabs(e[j]);
}

int arMatSymmetricEigen(arMat* matrix, arVec* values)
{
    const int n = matrix->rows;
    if (matrix->cols != n || n < 2 || values->length != n) return -1;

    // One element longer than the off-diagonal, so that e can be indexed by the lower of the two
    // elements it links; the reduction gets the view that starts at e[1].
    arVec* offDiagonal = arVecCreate(n);
    if (!offDiagonal) return -1;
    double* d = values->data;
    double* e = offDiagonal->data;
    arVec eTail = {e + 1, n - 1};
    if (arMatTridiagonalise(matrix, values, &eTail) < 0) {
        arVecDestroy(offDiagonal);
        return -1;
    }
    e[0] = 0.0;  // e[j] couples d[j-1] and d[j]

    // Settles the eigenvalues from the bottom up. The walk from h to j finds the coupled block
    // that ends at h, and sweeps over it go on until d[h] has come loose. If nothing links d[h] to
    // its neighbour, it is already an eigenvalue.
    for (int h = n - 1; h > 0; h--) {
        int j = h;
        while (j > 0 && coupled(d, e, j)) j--;
        if (j == h) continue;
        // Non-convergence is not reported: after 100 sweeps the values stand.
        for (int sweep = 1; sweep <= 100; sweep++) {
            qrSweep(matrix, d, e, j, h);
            if (!coupled(d, e, h)) break;
        }
    }

    // A selection sort into falling order that swaps the rows along with the values, so row i
    // stays the eigenvector of values[i]. Values 1, 3, 2 become 3, 1, 2 and then 3, 2, 1. The
    // later cut at kValueFloor depends on this order.
    for (int i = 0; i < n - 1; i++) {
        int best = i;
        for (int j = i + 1; j < n; j++)
            if (d[j] > d[best]) best = j;
        if (best == i) continue;
        const double tmp = d[i];
        d[i] = d[best];
        d[best] = tmp;
        double* rowI = &AR_MAT(matrix, i, 0);
        double* rowB = &AR_MAT(matrix, best, 0);
        for (int m = 0; m < n; m++) {
            const double t = rowI[m];
            rowI[m] = rowB[m];
            rowB[m] = t;
        }
    }

    arVecDestroy(offDiagonal);
    return 0;
}

int arMatLiftEigenvectors(const arMat* data, const arMat* eigenvectors, arMat* axes, arVec* values)
{
    const int r = data->rows;
    const int c = data->cols;
    if (r <= 0 || c <= 0 || eigenvectors->rows != r || eigenvectors->cols != r || axes->rows != r ||
        axes->cols != c || values->length != r)
        return -1;

    // Shared by both loops: the values fall, so the first one under the floor ends the usable axes
    // and the rest are zeroed. Small negative values from rounding end up there too.
    int i = 0;
    // An eigenvector u of X Xt gives the unit axis Xt u / sqrt(value).
    for (; i < r && values->data[i] >= kValueFloor; i++) {
        // The squared length of Xt u equals the eigenvalue, so a value of 4 gives a vector of
        // length 2 and a factor of 0.5.
        const double f = 1.0 / std::sqrt(std::fabs(values->data[i]));
        for (int j = 0; j < c; j++) {
            double sum = 0.0;
            for (int k = 0; k < r; k++) sum += AR_MAT(eigenvectors, i, k) * AR_MAT(data, k, j);
            AR_MAT(axes, i, j) = f * sum;
        }
    }
    for (; i < r; i++) {
        values->data[i] = 0.0;
        for (int j = 0; j < c; j++) AR_MAT(axes, i, j) = 0.0;
    }
    return 0;
}

int arMatPrincipalAxes(const arMat* data, arMat* axes, arVec* values)
{
    const int r = data->rows;
    const int c = data->cols;
    // Both Gram matrices have the same non-zero eigenvalues, so the smaller one is enough: 100
    // points with 3 columns need a 3 x 3 matrix instead of 100 x 100. That also bounds the number
    // of axes.
    const int m = r < c ? r : c;
    if (r < 2 || c < 2 || axes->cols != c || axes->rows != m || values->length != m) return -1;

    arMat* work = arMatCreate(m, m);
    if (!work) return -1;
    // With fewer rows than columns the small Gram matrix is X Xt.
    const bool fromRows = r < c;
    int status = fromRows ? arMatRowGram(data, work) : arMatColumnGram(data, work);
    if (status == 0) status = arMatSymmetricEigen(work, values);
    if (status == 0) {
        if (fromRows) {
            status = arMatLiftEigenvectors(data, work, axes, values);
        } else {
            // Eigenvectors of Xt X already are unit axes in the space of the columns, so they are
            // copied without lifting.
            int i = 0;
            for (; i < m && values->data[i] >= kValueFloor; i++)
                for (int j = 0; j < c; j++) AR_MAT(axes, i, j) = AR_MAT(work, i, j);
            for (; i < m; i++) {
                values->data[i] = 0.0;
                for (int j = 0; j < c; j++) AR_MAT(axes, i, j) = 0.0;
            }
        }
    }
    arMatDestroy(work);
    return status;
}

// Values become shares of their total. All-zero values (every point on the
// mean) stay zero rather than turning into 0/0.
static void normaliseValues(arVec* values)
{
    // Values 6, 2 and 0 become 0.75, 0.25 and 0.
    double sum = 0.0;
    for (int i = 0; i < values->length; i++) sum += values->data[i];
    if (sum == 0.0) return;
    for (int i = 0; i < values->length; i++) values->data[i] /= sum;
}

// The same shape rules as in arMatPrincipalAxes, applied before a copy is made or an output is
// written.
static bool principalSizesFit(const arMat* points, const arMat* axes, const arVec* variances)
{
    const int r = points->rows;
    const int c = points->cols;
    const int m = r < c ? r : c;
    return r >= 2 && c >= 2 && axes->cols == c && axes->rows == m && variances->length == m;
}

int arMatPrincipalComponents(const arMat* points, arMat* axes, arVec* variances, arVec* mean)
{
    if (!principalSizesFit(points, axes, variances) || mean->length != points->cols) return -1;

    // Centring and scaling change the elements, so they are done on a copy and the caller's points
    // stay as they are.
    arMat* centred = arMatClone(points);
    if (!centred) return -1;
    // The results of these two calls need no test because the sizes have been checked above.
    arMatColumnMean(centred, mean);
    arMatSubtractRow(centred, mean);
    // Scaled so that the Gram matrix is the covariance matrix.
    const double root = std::sqrt(static_cast<double>(points->rows));
    // Each factor of the Gram product carries 1 / root, which together make 1 / rows. With 4
    // points the elements are halved and the products quartered.
    const int count = centred->rows * centred->cols;
    for (int i = 0; i < count; i++) centred->data[i] /= root;

    const int status = arMatPrincipalAxes(centred, axes, variances);
    arMatDestroy(centred);
    normaliseValues(variances);
    return status;
}

int arMatPrincipalComponentsUncentred(const arMat* points, arMat* axes, arVec* variances)
{
    if (!principalSizesFit(points, axes, variances)) return -1;
    // The core only reads the data, so it works on the caller's matrix directly.
    const int status = arMatPrincipalAxes(points, axes, variances);
    // No scaling by the number of rows is needed here, since a common factor drops out when the
    // values become shares.
    normaliseValues(variances);
    return status;
}
