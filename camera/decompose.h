// Splitting a 3x4 camera matrix into intrinsics K and a rigid transform [R | t].
#pragma once

#include "camera_param.h"

#ifdef __cplusplus
extern "C" {
#endif

int arCameraDecomposeMatrix(const double p[3][4], double k[3][4], double rt[3][4]);
int arCameraDecompose(const arCameraParam* source, arCameraParam* dest, double rt[3][4]);
int arCameraPairTransform(const double p1[3][4], const double p2[3][4],
                          double k1[3][4], double k2[3][4], double transform[3][4]);

#ifdef __cplusplus
}
#endif
