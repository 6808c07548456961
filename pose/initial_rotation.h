// Closed-form marker rotation from the four fitted edge lines: each pair of
// opposite edges meets in a vanishing point whose viewing direction is one
// marker axis. The axes get their signs from two corners, are made exactly
// perpendicular and completed by their cross product. Pure functions.
//
// The camera matrix P is the 3x4 matrix of arCameraParam; the vanishing-point
// step treats its left part as [[P00 P01 P02] [0 P11 P12] [0 0 1]].
// On failure (-1) nothing is written to the outputs.
#pragma once

#include "detect/marker.h"

// Rotation (3x3, row-major; columns = marker x, y, z axes in camera
// coordinates) from marker->lines, ->corners and ->direction. 0 or -1.
int arPoseInitialRotation(const arMarker* marker, const double P[3][4], double rotation[3][3]);
// Negates axis when its image runs against start -> end. -1 when a test
// point projects onto the camera plane or P's left 3x3 part is singular.
int arPoseOrientAxis(double axis[3], const double start[2], const double end[2],
                     const double P[3][4]);
// axes = x axis then y axis (unit vectors). Turns both by the same angle in
// their plane until they are perpendicular. -1 when they are parallel or no
// perpendicular pair can be formed.
int arPoseOrthogonaliseAxes(double axes[6]);
