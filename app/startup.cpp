// Start-up: load the camera, pattern and scene, open the window, start capture.
#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/options.h"
#include "app/window_fit.h"
#include "detect/settings.h"
#include "camera/camera_param.h"
#include "camera/check.h"
#include "display/screen.h"
#include "overlay/vrml.h"
#include "pattern/table.h"
#include "video/video.h"

static int fail(const char* message, const char* path = nullptr)
{
    printf("%s", message);
    fflush(stdout);
    // Named on standard error only when a file came from an option.
    if (path != nullptr && appOptions.given) fprintf(stderr, "\nquorvix: %s\n", path);
    return -1;
}

// The pattern and world of every marker after the first.
static int loadExtraWorlds()
{
    appExtraWorldCount = 0;
    for (size_t i = 1; i < appOptions.markers.size(); i++) {
        const appMarkerWorld& m = appOptions.markers[i];
        const int id = arPatternLoad(m.pattern);
        if (id < 0) return fail("パターンファイルの読み込みに失敗しました\n", m.pattern);
        const int slot = arVrmlLoad(m.world);
        if (slot < 0) return fail("VRMLファイルの読み込みに失敗しました\n", m.world);
        appExtraWorlds[appExtraWorldCount++] = {id, slot};
    }
    return 0;
}

int appStart(int* argc, char** argv)
{
    glutInit(argc, argv);
    // Closing the window then leaves through exit(), so appShutdown runs.
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_EXIT);

    if (arVideoOpen(appOptions.video) < 0) return fail("ビデオデバイスのエラー", appOptions.video);
    int width, height;
    if (arVideoInqSize(&width, &height) < 0) return fail("画像サイズを取得できませんでした\n");
    // A camera unplugged or a stream that stops is tried again every two
    // seconds; meanwhile the last picture stays on screen.
    arVideoSetRetry(2000);

    arCameraParam fileRecord, camera;
    if (arCameraRead(appOptions.camera, 1, &fileRecord) < 0)
        return fail("カメラパラメータの読み込みに失敗しました\n", appOptions.camera);
    // A record that reads but cannot be used fails the same way; the reason
    // goes to standard error.
    char reason[160];
    if (arCameraCheck(&fileRecord, reason, sizeof reason) < 0) {
        fprintf(stderr, "%s: %s\n", appOptions.camera, reason);
        return fail("カメラパラメータの読み込みに失敗しました\n");
    }
    arCameraResize(&fileRecord, width, height, &camera);
    arCameraInstall(&camera);

    if (appOptions.threshold >= 0 || appOptions.precise) {
        arSettings settings;
        arSettingsGet(&settings);
        if (appOptions.threshold >= 0) settings.threshold = appOptions.threshold;
        if (appOptions.precise) settings.precise = 1;
        arSettingsSet(&settings);
    }
    appMarkerWidth = appOptions.width;

    appPatternId = arPatternLoad(appOptions.markers[0].pattern);
    if (appPatternId < 0) return fail("パターンファイルの読み込みに失敗しました\n", appOptions.markers[0].pattern);

    if (appOptions.browserWorlds) arVrmlReadLikeBrowsers(1);
    printf("VRMLの読み込み中...");
    fflush(stdout);
    appSceneSlot = arVrmlLoad(appOptions.markers[0].world);
    if (appSceneSlot < 0) return fail("VRMLファイルの読み込みに失敗しました\n", appOptions.markers[0].world);
    if (loadExtraWorlds() < 0) return -1;
    printf("完了\n");
    fflush(stdout);

    arScreenInit(&camera, 1.0, 0, 0, 0, 0);
    appPinGlDriver();
    glutSetWindowTitle("2.0 on Quorvix");
    appWindowFitInstall();
    arVideoCapStart();
    atexit(appShutdown);
    return 0;
}
