// Rotation <-> three angles. The angles (a, b, c) stand for Rz(a) * Ry(b) * Rz(c - a):
// (a, b) are the azimuth and polar angle of the marker's z axis in camera
// coordinates, c is the remaining turn about it. Rotations are 3x3, row-major,
// columns = marker x, y, z axes in camera coordinates. Pure functions, no state.
#pragma once

// Clamps rotation[2][2] into [-1, 1] (written back) and extracts the angles,
// all in [-pi, pi]. For b < 1e-6 it reports a = b = 0. Always returns 0.
int arPoseRotationToAngles(double rotation[3][3], double* a, double* b, double* c);
// Rz(a) * Ry(b) * Rz(c - a). Always returns 0.
int arPoseAnglesToRotation(double a, double b, double c, double rotation[3][3]);

// The same matrix from the sines and cosines of a, b, c. Shared with the
// rotation search so that both produce bit-identical rotations.
inline void arPoseRotationFromTrig(double sa, double ca, double sb, double cb, double sc, double cc,
                                   double r[3][3])
{
    r[0][0] = ca * ca * cb * cc + sa * sa * cc + sa * ca * cb * sc - sa * ca * sc;
    r[0][1] = -ca * ca * cb * sc - sa * sa * sc + sa * ca * cb * cc - sa * ca * cc;
    r[0][2] = ca * sb;
    r[1][0] = sa * ca * cb * cc - sa * ca * cc + sa * sa * cb * sc + ca * ca * sc;
    r[1][1] = -sa * ca * cb * sc + sa * ca * sc + sa * sa * cb * cc + ca * ca * cc;
    r[1][2] = sa * sb;
    r[2][0] = -ca * sb * cc - sa * sb * sc;
    r[2][1] = ca * sb * sc - sa * sb * cc;
    r[2][2] = cb;
}
