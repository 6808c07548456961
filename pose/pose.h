// Marker transform estimation: the entry the application calls per frame.
#pragma once

#include "detect/marker.h"

// Fills transform ([R | T], model units of width) for the marker. Returns the
// mean squared reprojection error in pixels^2, or -1.0 on failure (transform
// left as it was).
double arPoseFromMarker(const arMarker* marker, const double centre[2], double width,
                        double transform[3][4]);
