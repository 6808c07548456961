// Transform estimation for arbitrary point sets with a caller-supplied initial
// rotation. The model points are centred on their bounding box before the
// refinement (pose/refine.h) and the translation is corrected afterwards, so
// the transform maps the caller's model coordinates to camera coordinates.
//
// rotation: 3x3 in/out (on success the refined R of the transform).
// Returns the mean squared reprojection error in pixels^2, or -1.0 for no
// estimate (n outside 1..500, a singular fit, nothing projecting in front of
// the camera); then rotation and transform are left as they were.
#pragma once

double arPoseSolvePlanar(double rotation[3][3], const double (*screen)[2], const double (*model)[2],
                         int n, double transform[3][4], const double distortion[4],
                         const double P[3][4]);
double arPoseSolveSpatial(double rotation[3][3], const double (*screen)[2],
                          const double (*model)[3], int n, double transform[3][4],
                          const double distortion[4], const double P[3][4]);
// The same with the current camera (arCurrentCamera).
double arPoseFromPlanarPoints(double rotation[3][3], const double (*screen)[2],
                              const double (*model)[2], int n, double transform[3][4]);
double arPoseFromPoints(double rotation[3][3], const double (*screen)[2], const double (*model)[3],
                        int n, double transform[3][4]);
