// The per-frame loop: background, detection, marker selection, world on the marker.
#include <GL/gl.h>

#include <cstdio>

#include "app/app.h"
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

// A frame detection cannot take (a patterned carpet with more dark regions
// than the label table holds) is skipped; the viewer says so once, and again
// only after good frames came in between.
static bool appFrameFailureReported = false;

int appSelectMarker(const arMarker* markers, int count, int patternId)
{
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
        arTimerSleep(2);
        return;
    }
    arVrmlAdvance();
    arScreenMode2D();
    arScreenDrawImage(frame, 0, 0);

    arMarker* markers = nullptr;
    int count = 0;
    arSettings settings;
    arSettingsGet(&settings);
    if (arMarkerDetect(frame, settings.threshold, &markers, &count) < 0) {
        if (!appFrameFailureReported) {
            printf("このフレームはマーカー検出ができないため、表示だけしてスキップします\n");
            fflush(stdout);
        }
        appFrameFailureReported = true;
        arVideoCapNext();
        arScreenSwap();
        return;
    }
    appFrameFailureReported = false;
    arVideoCapNext();

    const int k = appSelectMarker(markers, count, appPatternId);
    if (k >= 0) {
        arPoseFromMarker(&markers[k], appPatternCentre, appPatternWidth, appMarkerTransform);
        appDrawOverlay();
    }
    arScreenSwap();
}

void appDrawOverlay()
{
    arScreenMode3D();
    arScreenCameraView(0, 0);
    double m[16];
    arTransformToGlMatrix(appMarkerTransform, m);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixd(m);
    glClear(GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glPushMatrix();
    arVrmlRender(appSceneSlot);
    glPopMatrix();
    glDisable(GL_DEPTH_TEST);
}
