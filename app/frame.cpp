// The per-frame loop: background, detection, marker selection, world on the marker.
#include <GL/gl.h>

#include <cstdio>

#include "app/app.h"
#include "app/status.h"
#include "app/window_fit.h"
#include "detect/detect.h"
#include "display/image.h"
#include "display/projection.h"
#include "display/screen.h"
#include "math/timer.h"
#include "overlay/vrml.h"
#include "pose/pose.h"
#include "video/video.h"

int appPatternId = -1;
int appSceneSlot = -1;
arTransform appMarkerTransform = {};
const double appPatternCentre[2] = {0.0, 0.0};
appWorldSlot appExtraWorlds[50];
int appExtraWorldCount = 0;
double appMarkerWidth = appPatternWidth;

// A frame detection cannot take (a patterned carpet with more dark regions
// than the label table holds) is skipped; the viewer says so once, and again
// only after good frames came in between.
static bool appFrameFailureReported = false;

int appSelectMarker(const arMarker* markers, int count, int patternId)
{
    // k stays -1 until a marker matches, and the strict comparison keeps the earlier one on a tie:
    // confidences 0.6, 0.9 and 0.9 select index 1.
    int k = -1;
    for (int i = 0; i < count; i++) {
        if (markers[i].patternId != patternId) continue;
        if (k == -1 || markers[i].confidence > markers[k].confidence) k = i;
    }
    return k;
}

void appFrame()
{
    const uint8_t* frame = arVideoGetImage();
    if (frame == nullptr) {
        // This path returns before any drawing or swap, so the picture already on screen stays.
        appStatusNoFrame();
        arTimerSleep(2);
        return;
    }
    arVrmlAdvance();
    // From here the frame may be going to an off-screen target, so both ways out below call
    // appWindowFitEnd before the swap.
    appWindowFitBegin();
    arScreenMode2D();
    arScreenDrawImage(frame, 0, 0);

    arMarker* markers = nullptr;
    int count = 0;
    arSettings settings;
    // The record is read anew for each frame, so a changed threshold applies from the next one.
    arSettingsGet(&settings);
    if (arMarkerDetect(frame, settings.threshold, &markers, &count) < 0) {
        if (!appFrameFailureReported) {
            printf("このフレームはマーカー検出ができないため、表示だけしてスキップします\n");
            fflush(stdout);
        }
        appFrameFailureReported = true;
        // The frame is handed back on this path too; it has already been drawn and nothing later
        // reads it.
        arVideoCapNext();
        appStatusFrame(0, 0);
        appStatusDraw();
        appWindowFitEnd();
        arScreenSwap();
        return;
    }
    appFrameFailureReported = false;
    // Drawing and detection are the last readers of frame, so it can be given back before the
    // poses are worked out from markers.
    arVideoCapNext();

    // A world whose pose failed is skipped: the transform would be a stale one.
    int drawn = 0;
    const int k = appSelectMarker(markers, count, appPatternId);
    if (k >= 0 &&
        arPoseFromMarker(&markers[k], appPatternCentre, appMarkerWidth, appMarkerTransform) >= 0) {
        appDrawOverlay();
        drawn++;
    }
    for (int w = 0; w < appExtraWorldCount; w++) {
        const int e = appSelectMarker(markers, count, appExtraWorlds[w].patternId);
        if (e < 0) continue;
        // Extra worlds use a local transform, so appMarkerTransform keeps describing the first
        // marker only.
        arTransform transform;
        if (arPoseFromMarker(&markers[e], appPatternCentre, appMarkerWidth, transform) < 0)
            continue;
        appDrawOverlaySlot(appExtraWorlds[w].sceneSlot, transform);
        drawn++;
    }
    appStatusFrame(count, drawn);
    appStatusDraw();
    appWindowFitEnd();
    arScreenSwap();
}

void appDrawOverlay() { appDrawOverlaySlot(appSceneSlot, appMarkerTransform); }

void appDrawOverlaySlot(int sceneSlot, const arTransform transform)
{
    arScreenMode3D();
    arScreenCameraView(0, 0);
    double m[16];
    arTransformToGlMatrix(transform, m);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixd(m);
    // Clearing depth for each world means worlds do not hide one another by distance: a later slot
    // is drawn over an earlier one.
    glClear(GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glPushMatrix();
    arVrmlRender(sceneSlot);
    glPopMatrix();
    // The depth test is on for the world only, so the flat status line drawn afterwards is not
    // tested against its depths.
    glDisable(GL_DEPTH_TEST);
}
