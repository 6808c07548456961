// Heap-allocated double matrices and vectors, and Gauss-Jordan inversion.
//
// Every operation returns 0 on success and -1 on a size mismatch unless noted;
// sizes are checked before anything is written. The creator of an object owns
// it and releases it with the matching destroy call.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// A heap-allocated row-major matrix.
typedef struct arMat {
    double* data;  // rows * cols elements, row-major
    int rows;
    int cols;
} arMat;

// A vector of doubles.
typedef struct arVec {
    double* data;  // length elements (may be a non-owning view)
    int length;
} arVec;

// Element (r, c) of a matrix.
#define AR_MAT(m, r, c) ((m)->data[(r) * (m)->cols + (c)])

// Largest matrix the in-place inverse handles (its permutation record is fixed).
#define AR_MAT_INVERT_MAX 50

arMat* arMatCreate(int rows, int cols);  // null if allocation fails
// Releases m; null is accepted. Returns 0.
int arMatDestroy(arMat* m);
arVec* arVecCreate(int length);  // null if allocation fails
// Releases v; null is accepted. Returns 0.
int arVecDestroy(arVec* v);
// Copies source into dest of the same size.
int arMatCopyInto(arMat* dest, const arMat* source);
arMat* arMatClone(const arMat* source);                                // null if allocation fails
int arMatProduct(arMat* dest, const arMat* left, const arMat* right);  // -1 if dest is an operand
int arMatInvertInPlace(arMat* m);  // -1 when singular or not square
// Inversion core on a raw n x n block with the given row stride (in elements).
// Returns the block on success, null on failure (singular, n == 0, n > 50).
double* arMatInvertBlock(double* block, int n, int stride);
// Dot product. Vectors of different lengths are a programming error: a
// message goes to standard error and the process aborts.
double arVecDot(const arVec* a, const arVec* b);

#ifdef __cplusplus
}
#endif
