/*
 * Estimates a marker's pose in stages: a closed-form rotation from its edge lines, repeated planar
 * fits, then an optional least-squares polish. The rotation array links the first two stages, and
 * transform hands the fitted pose to the last. Each failure sets an error message and returns
 * -1.0.
 */
#include "base/in_force.h"
#include "base/message.h"
#include "camera/camera_param.h"
#include "pose/converge.h"
#include "pose/initial_rotation.h"
#include "pose/pose.h"
#include "pose/solve.h"

static constexpr double kGoodEnough = 1.0;  // pixels^2

double arPoseFromMarker(const arMarker* marker, const double centre[2], double width,
                        double transform[3][4])
{
    if (marker == nullptr || centre == nullptr || transform == nullptr) {
        arErrorSet("no marker, centre or transform given");
        return -1.0;
    }
    double rotation[3][3];
    if (arPoseInitialRotation(marker, arCurrentCamera.matrix, rotation) < 0) {
        arErrorSet("no rotation from the marker's edges");
        return -1.0;
    }

    const double h = width / 2.0;
    const double model[4][2] = {{centre[0] - h, centre[1] + h},
                                {centre[0] + h, centre[1] + h},
                                {centre[0] + h, centre[1] - h},
                                {centre[0] - h, centre[1] - h}};
    double screen[4][2];
    for (int k = 0; k < 4; k++) {
        // The initial rotation has already rejected directions outside 0..3, so adding 4 keeps the
        // index non-negative: direction 1 pairs model corner 0 with marker corner 3.
        const double* corner = marker->corners[(k + 4 - marker->direction) % 4];
        screen[k][0] = corner[0];
        screen[k][1] = corner[1];
    }

    // Each repetition starts from the previous one's rotation. A repetition
    // that fails after an earlier one succeeded leaves that estimate in place.
    const arSettings& settings = arSettingsInForce();
    // Stays negative until a fit succeeds, so a repeat count of zero also ends as a failure.
    double error = -1.0;
    for (int rep = 0; rep < settings.poseRepeats; rep++) {
        double e = arPoseSolvePlanar(rotation, screen, model, 4, transform,
                                     arCurrentCamera.distortion, arCurrentCamera.matrix);
        if (e < 0.0) break;
        error = e;
        if (error < kGoodEnough) break;
    }
    if (error >= 0.0 && settings.precise) {
        // Polish the estimate over all six degrees of freedom in the camera's own space.
        double model3[4][3];
        for (int k = 0; k < 4; k++)
            model3[k][0] = model[k][0], model3[k][1] = model[k][1], model3[k][2] = 0.0;
        const double polished =
            arPoseConverge(screen, model3, 4, arCurrentCamera.matrix, transform);
        // A refused polish returns -1.0 and leaves transform alone, so the earlier error still
        // describes it.
        if (polished >= 0.0) error = polished;
    }
    if (error < 0.0) arErrorSet("pose fit failed");
    return error;
}
