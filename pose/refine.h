// Pose refinement for model points that are already centred: the translation
// by linear least squares for the current rotation, then a local search over
// the rotation's three angles (see pose/angles.h) minimising the squared
// screen distances; two passes. Errors are mean squared distances in pixels^2.
//
// Every function here returns -1.0 for a failed estimate and then leaves its
// outputs (rotation, transform) as they were. Calls must not overlap: the
// screen-point buffer is module state.
#pragma once

#include "base/in_force.h"
#include "camera/camera_param.h"

// Most points one estimate takes (size of the module point buffers).
constexpr int AR_POSE_POINT_MAX = 500;

// arPoseCornerSpace: base/in_force.h.

// rotation (in/out, 3x3), screen (n pairs, ideal), model (n triples),
// transform (out, [R | T]). 1 <= n <= 500.
double arPoseSolveCentred(double rotation[3][3], const double (*screen)[2],
                          const double (*model)[3], int n, double transform[3][4],
                          const double distortion[4], const double P[3][4]);
// Ten iterations of the 27-candidate angle search for a fixed translation;
// returns the best sum / n.
double arPoseRefineRotation(double rotation[3][3], const double translation[3],
                            const double P[3][4], const double (*model)[3],
                            const double (*screen)[2], int n);
// result := Q x [R(a, b, c) | T], Q = P or, with an extra transform E, the
// first three columns of P times E (P's fourth column does not enter). 0.
int arPoseProjection(double a, double b, double c, const double translation[3],
                     const double (*extra)[4], const double P[3][4], double result[3][4]);
// The search over both cameras of a pair; translation in first-camera
// coordinates. Returns the best sum / (firstCount + secondCount).
double arPoseRefineRotationStereo(double rotation[3][3], const double translation[3],
                                  const arCameraPairParam* pair, const double (*firstModel)[3],
                                  const double (*firstScreen)[2], int firstCount,
                                  const double (*secondModel)[3], const double (*secondScreen)[2],
                                  int secondCount);
