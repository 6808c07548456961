// The Gauss-Jordan core of arMatInvertBlock, inline so that a caller with a
// fixed size (the pattern mapping's 8 x 8, solved for every square) gets it
// built for that size, with the same operations in the same order.
#pragma once

#include <cmath>

// Inverts the n x n block (row stride `stride`) in place; false when singular.
// Every step shifts the rows one place left, so the working column is always
// column 0; the row swaps are recorded and undone as column swaps at the end.
// n is at least 2 and at most `maxN`.
template <int maxN>
inline bool arMatInvertBlockCore(double* block, int n, int stride)
{
    int perm[maxN];
    for (int i = 0; i < n; i++) perm[i] = i;

    for (int i = 0; i < n; i++) {
        int pivot = i;
        double best = std::fabs(block[i * stride]);
        for (int j = i + 1; j < n; j++) {
            double v = std::fabs(block[j * stride]);
            if (v > best) {  // strict: ties keep the upper row
                best = v;
                pivot = j;
            }
        }
        if (best <= 1.0e-10) return false;

        double* rowI = block + i * stride;
        if (pivot != i) {
            int t = perm[i];
            perm[i] = perm[pivot];
            perm[pivot] = t;
            double* rowP = block + pivot * stride;
            for (int k = 0; k < n; k++) {
                double tmp = rowI[k];
                rowI[k] = rowP[k];
                rowP[k] = tmp;
            }
        }

        const double b = rowI[0];
        for (int k = 1; k < n; k++) rowI[k - 1] = rowI[k] / b;
        rowI[n - 1] = 1.0 / b;

        for (int r = 0; r < n; r++) {
            if (r == i) continue;
            double* rowR = block + r * stride;
            const double c = rowR[0];
            for (int l = 1; l < n; l++) rowR[l - 1] = rowR[l] - c * rowI[l - 1];
            rowR[n - 1] = -c * rowI[n - 1];
        }
    }

    for (int i = 0; i < n; i++) {
        int j = i;
        while (j < n && perm[j] != i) j++;
        if (j == n) return false;  // cannot happen for a valid permutation
        perm[j] = perm[i];
        if (j != i) {
            for (int r = 0; r < n; r++) {
                double* row = block + r * stride;
                double tmp = row[i];
                row[i] = row[j];
                row[j] = tmp;
            }
        }
    }
    return true;
}
