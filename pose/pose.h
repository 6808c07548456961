// Marker transform estimation: the entry the application calls per frame.
// The rest of the module: pose/solve.h (arbitrary point sets), pose/refine.h
// (least squares and angle search), pose/initial_rotation.h, pose/angles.h.
#pragma once

#include "../detect/marker.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills transform ([R | T], model units of width) for the marker. Returns the
// mean squared reprojection error in pixels^2, or -1.0 on failure (transform
// left as it was). Up to five refinements, stopping once the error is below
// 1.0; a larger error after the fifth is returned with that estimate.
double arPoseFromMarker(const arMarker* marker, const double centre[2], double width,
                        double transform[3][4]);

#ifdef __cplusplus
}
#endif
