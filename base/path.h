// Which vector code the library runs: how labeling finds dark pixels and
// labels runs, contour points are undistorted, corners split off contours,
// pattern samples mapped, gathered and matched, and pose candidates scored.
// PORTABLE runs the plain C++ loops on every processor; SSE2 and AVX2 the
// vector blocks (AVX2 labeling also uses BMI1 and BMI2 where the processor
// has them). Every path gives the same results, so a test can compare them.
// AUTO takes the widest the processor has.
#pragma once

enum {
    AR_PATH_AUTO = 0,
    AR_PATH_PORTABLE = 1,
    AR_PATH_SSE2 = 2,
    AR_PATH_AVX2 = 3,
};

// Switches every module's vector code at once. 0, or -1 (path unchanged)
// when this processor or build lacks the path.
int arPathSet(int path);
// The path in use (never AUTO).
int arPathGet(void);
