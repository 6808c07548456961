/*
 * Copies two- or three-coordinate model points into one static buffer of centred triples, fits the
 * pose to those, then moves the fitted translation back to the caller's origin. The planar and
 * spatial entry points differ in the point dimension alone, and the two FromPoints variants supply
 * arCurrentCamera's distortion and matrix. Each estimate overwrites the buffer, so calls must not
 * overlap.
 */
#include "pose/solve.h"

#include "camera/camera_param.h"
#include "pose/refine.h"

// Centred model points handed to the refinement.
static double arPoseModelBuffer[AR_POSE_POINT_MAX][3];

// Centres count points of dims coordinates into the buffer; offset = -(max + min) / 2
// per coordinate (0 for a missing z).
static void centre(const double* points, int dims, int n, double offset[3])
{
    double hi[3] = {-1e10, -1e10, -1e10};
    double lo[3] = {1e10, 1e10, 1e10};
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < dims; k++) {
            double v = points[i * dims + k];
            if (v > hi[k]) hi[k] = v;
            if (v < lo[k]) lo[k] = v;
        }
    }
    // x from 0 to 80 gives -(80 + 0) / 2 = -40, so centred x runs from -40 to 40. With dims 2 the
    // z bounds keep their start values, which cancel to 0.
    for (int k = 0; k < 3; k++) offset[k] = -(hi[k] + lo[k]) / 2.0;
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 3; k++)
            arPoseModelBuffer[i][k] = k < dims ? points[i * dims + k] + offset[k] : 0.0;
}

static double solveCentredPoints(double rotation[3][3], const double (*screen)[2],
                                 const double* model, int dims, int n, double transform[3][4],
                                 const double distortion[4], const double P[3][4])
{
    // Must come before centre, which writes n rows into a buffer of AR_POSE_POINT_MAX.
    if (model == nullptr || transform == nullptr || n < 1 || n > AR_POSE_POINT_MAX) return -1.0;
    double offset[3];
    centre(model, dims, n, offset);
    double error =
        arPoseSolveCentred(rotation, screen, arPoseModelBuffer, n, transform, distortion, P);
    if (error < 0.0) return -1.0;  // transform untouched: no correction either
    // The fit is R(p + offset) + T, which equals Rp + (T + R offset). With R the identity, offset
    // x -40 and fitted T x 10, the corrected T x is -30.
    for (int i = 0; i < 3; i++)
        transform[i][3] +=
            transform[i][0] * offset[0] + transform[i][1] * offset[1] + transform[i][2] * offset[2];
    return error;
}

double arPoseSolvePlanar(double rotation[3][3], const double (*screen)[2], const double (*model)[2],
                         int n, double transform[3][4], const double distortion[4],
                         const double P[3][4])
{
    // A null model is passed on as null, so the check in solveCentredPoints answers it with -1.0.
    return solveCentredPoints(rotation, screen, model ? model[0] : nullptr, 2, n, transform,
                              distortion, P);
}

double arPoseSolveSpatial(double rotation[3][3], const double (*screen)[2],
                          const double (*model)[3], int n, double transform[3][4],
                          const double distortion[4], const double P[3][4])
{
    return solveCentredPoints(rotation, screen, model ? model[0] : nullptr, 3, n, transform,
                              distortion, P);
}

double arPoseFromPlanarPoints(double rotation[3][3], const double (*screen)[2],
                              const double (*model)[2], int n, double transform[3][4])
{
    return arPoseSolvePlanar(rotation, screen, model, n, transform, arCurrentCamera.distortion,
                             arCurrentCamera.matrix);
}

double arPoseFromPoints(double rotation[3][3], const double (*screen)[2], const double (*model)[3],
                        int n, double transform[3][4])
{
    return arPoseSolveSpatial(rotation, screen, model, n, transform, arCurrentCamera.distortion,
                              arCurrentCamera.matrix);
}
