/*
 * Creates, frees, copies, multiplies and inverts heap-held matrices of doubles, and takes dot
 * products of vectors. Each object is two allocations, the struct and its element block, so
 * creation undoes the first when the second fails. Operations check sizes before touching
 * elements; the inversion entry points end in a template core sized for the largest block allowed.
 */
#include "math/matrix.h"

#include "math/invert_block.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Element block of count doubles; never a zero-byte request, so an empty
// object still gets a valid pointer and failure is unambiguous.
double* allocElements(int64_t count)
{
    // The upper bound keeps the byte count below from wrapping: 2^40 elements of 8 bytes are 2^43
    // bytes.
    if (count < 0 || count > INT64_C(1) << 40) return nullptr;
    size_t bytes = static_cast<size_t>(count > 0 ? count : 1) * sizeof(double);
    return static_cast<double*>(std::malloc(bytes));
}

}  // namespace

arMat* arMatCreate(int rows, int cols)
{
    if (rows < 0 || cols < 0) return nullptr;
    arMat* m = static_cast<arMat*>(std::malloc(sizeof(arMat)));
    if (!m) return nullptr;
    // Widened before multiplying: 50000 x 50000 is 2.5e9 elements, more than a 32-bit int holds.
    m->data = allocElements(static_cast<int64_t>(rows) * cols);
    if (!m->data) {
        std::free(m);
        return nullptr;
    }
    m->rows = rows;
    m->cols = cols;
    return m;
}

int arMatDestroy(arMat* m)
{
    if (m) {
        std::free(m->data);
        std::free(m);
    }
    return 0;
}

arVec* arVecCreate(int length)
{
    if (length < 0) return nullptr;
    arVec* v = static_cast<arVec*>(std::malloc(sizeof(arVec)));
    if (!v) return nullptr;
    v->data = allocElements(length);
    if (!v->data) {
        std::free(v);
        return nullptr;
    }
    v->length = length;
    return v;
}

int arVecDestroy(arVec* v)
{
    if (v) {
        // Frees the elements too, so a vector that merely views another object's storage must not
        // be passed here.
        std::free(v->data);
        std::free(v);
    }
    return 0;
}

int arMatCopyInto(arMat* dest, const arMat* source)
{
    // Shapes must match, not just counts: a 2x3 source is refused by a 3x2 dest.
    if (dest->rows != source->rows || dest->cols != source->cols) return -1;
    size_t count = static_cast<size_t>(source->rows) * static_cast<size_t>(source->cols);
    if (count > 0 && dest->data != source->data)
        std::memcpy(dest->data, source->data, count * sizeof(double));
    return 0;
}

arMat* arMatClone(const arMat* source)
{
    arMat* m = arMatCreate(source->rows, source->cols);
    if (!m) return nullptr;
    if (arMatCopyInto(m, source) < 0) {
        arMatDestroy(m);
        return nullptr;
    }
    return m;
}

int arMatProduct(arMat* dest, const arMat* left, const arMat* right)
{
    if (left->cols != right->rows || dest->rows != left->rows || dest->cols != right->cols)
        return -1;
    // Writing into an operand would overwrite elements still to be read.
    if (dest->data == left->data || dest->data == right->data) return -1;
    const int n = left->cols;
    for (int i = 0; i < dest->rows; i++) {
        for (int j = 0; j < dest->cols; j++) {
            double sum = 0.0;
            for (int k = 0; k < n; k++) sum += AR_MAT(left, i, k) * AR_MAT(right, k, j);
            AR_MAT(dest, i, j) = sum;
        }
    }
    return 0;
}

double* arMatInvertBlock(double* block, int n, int stride)
{
    // A stride above n selects a block inside a wider matrix: with n = 3 and stride 5, rows start
    // at elements 0, 5 and 10.
    if (!block || n <= 0 || n > AR_MAT_INVERT_MAX || stride < n) return nullptr;
    if (n == 1) {
        block[0] = 1.0 / block[0];
        return block;
    }
    return arMatInvertBlockCore<AR_MAT_INVERT_MAX>(block, n, stride) ? block : nullptr;
}

int arMatInvertInPlace(arMat* m)
{
    if (m->rows != m->cols) return -1;
    // Elements are packed, so the stride equals the row length. A 0x0 matrix gives -1.
    return arMatInvertBlock(m->data, m->rows, m->rows) ? 0 : -1;
}

double arVecDot(const arVec* a, const arVec* b)
{
    if (a->length != b->length) {
        // A caller bug: carrying on would read past the shorter vector.
        std::fprintf(stderr, "arVecDot: vector lengths differ (%d and %d)\n", a->length, b->length);
        // abort() need not flush open streams, so the message is pushed out first.
        std::fflush(stderr);
        std::abort();
    }
    double sum = 0.0;
    for (int i = 0; i < a->length; i++) sum += a->data[i] * b->data[i];
    return sum;
}
