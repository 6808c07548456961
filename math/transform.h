// Fixed-size 3x4 rigid transforms [R | T], read as 4x4 with a last row (0 0 0 1).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// [R | T], row-major: a model point p maps to R p + T.
typedef double arTransform[3][4];

int arTransformMultiply(const double a[3][4], const double b[3][4],
                        double out[3][4]);  // out distinct from a, b
// in and out may be the same; -1 only when the work matrix cannot be allocated.
int arTransformInvert(const double in[3][4], double out[3][4]);
// A new 4x4 arMat holding the transform over the row (0, 0, 0, 1); null if
// allocation fails. The caller destroys it.
struct arMat* arTransformToMat4(const double t[3][4]);
// Quaternion is (x, y, z, w); -1 when the rotation's trace is below -1. A half
// turn (trace exactly -1) gives w = 0 with the axis taken from the diagonal.
int arTransformToQuaternion(const double transform[3][4], double quaternion[4], double position[3]);
int arTransformFromQuaternion(const double quaternion[4], const double position[3],
                              double out[3][4]);

#ifdef __cplusplus
}
#endif
