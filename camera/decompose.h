// Splitting a 3x4 camera matrix into intrinsics K and a rigid transform [R | t].
#pragma once

#include "camera_param.h"

#ifdef __cplusplus
extern "C" {
#endif

// Splits p into intrinsics k (upper triangular, k[2][2] = 1) and a rigid
// [R | t] in rt. 0, or -1 when p is degenerate.
int arCameraDecomposeMatrix(const double p[3][4], double k[3][4], double rt[3][4]);
// The same for a camera record: dest gets the intrinsics, rt the rigid part.
int arCameraDecompose(const arCameraParam* source, arCameraParam* dest, double rt[3][4]);
// Intrinsics of both cameras of a pair and the transform from the first
// camera to the second.
int arCameraPairTransform(const double p1[3][4], const double p2[3][4], double k1[3][4],
                          double k2[3][4], double transform[3][4]);

#ifdef __cplusplus
}
#endif
