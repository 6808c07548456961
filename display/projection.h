// GL matrices from the camera model: the camera projection with fixed near
// and far clips, and a rigid transform as modelview matrix. GL matrices are
// 16 doubles, column-major: element (row i, column j) at index i + 4 * j.
#pragma once

#include "../camera/camera_param.h"

#ifdef __cplusplus
extern "C" {
#endif

// A point at camera depth Z > 0 with ideal image position (u, v) under the
// camera matrix lands at normalised (2u / width - 1, 2v / height - 1); depth
// runs from -1 at near to +1 at far. A zero row or zero size gives
// non-finite entries.
void arScreenProjectionFromMatrix(const double matrix[3][4], int width, int height, double nearClip,
                                  double farClip, double out[16]);
void arScreenProjection(const arCameraParam* camera, double nearClip, double farClip,
                        double out[16]);
// Eye projections for the head-mounted views; the matrices are used as given.
void arScreenStereoInit(const arCameraParam* left, const arCameraParam* right);
// [R | t] with the row (0 0 0 1) below, column-major.
void arTransformToGlMatrix(const double transform[3][4], double out[16]);

#ifdef __cplusplus
}
#endif
