// The precise mode's last pose step: from an estimate, least squares over all
// six degrees of freedom (Levenberg-Marquardt) until the reprojection error of
// the points stops falling.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// screen: n ideal screen points; model: the n model points they show; P: the
// camera matrix; transform ([R | T], in/out): the estimate to start from.
// Returns the mean squared distance in pixels^2 between the screen points and
// the model points projected by P, never more than the estimate's own. -1.0,
// with transform left as it was, for n outside 1..500, null arguments, or an
// estimate that puts a point on or behind the camera plane.
double arPoseConverge(const double (*screen)[2], const double (*model)[3], int n,
                      const double P[3][4], double transform[3][4]);

#ifdef __cplusplus
}
#endif
