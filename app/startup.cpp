// Start-up: load the camera, pattern and scene, open the window, start capture.
#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/options.h"
#include "app/window_fit.h"
#include "base/settings.h"
#include "camera/camera_param.h"
#include "camera/check.h"
#include "base/message.h"
#include "display/screen.h"
#include "overlay/vrml.h"
#include "pattern/check.h"
#include "pattern/table.h"
#include "video/video.h"

// The described line on standard output, exactly; the cause in English on
// standard error.
static int fail(const char* message, const std::string& cause = std::string())
{
    printf("%s", message);
    fflush(stdout);
    // A described line without its line end leaves the terminal mid-line.
    const size_t length = strlen(message);
    if (!cause.empty())
        fprintf(stderr, "%squorvix: %s\n", length > 0 && message[length - 1] != '\n' ? "\n" : "",
                cause.c_str());
    return -1;
}

// Loads a pattern the shared check also accepts (intensities 0..255); the
// id, or -1 after the failure lines.
static int loadPattern(const char* path)
{
    static const char* const kFailed = "パターンファイルの読み込みに失敗しました\n";
    const int id = arPatternLoad(path);
    if (id < 0)
        return fail(kFailed,
                    std::string("cannot load pattern file ") + path + ": " + arLastError());
    char why[256];
    if (arPatternFileCheck(path, why, sizeof why) < 0) {
        arPatternFree(id);
        return fail(kFailed, std::string("cannot use pattern file ") + why);
    }
    return id;
}

static int loadWorld(const char* path)
{
    const int slot = arVrmlLoad(path);
    if (slot < 0)
        fail("VRMLファイルの読み込みに失敗しました\n",
             std::string("cannot load scene description ") + path + ": " + arVrmlLastError());
    return slot;
}

// The pattern and world of every marker after the first.
static int loadExtraWorlds()
{
    appExtraWorldCount = 0;
    for (size_t i = 1; i < appOptions.markers.size(); i++) {
        const appMarkerWorld& m = appOptions.markers[i];
        const int id = loadPattern(m.pattern);
        if (id < 0) return -1;
        const int slot = loadWorld(m.world);
        if (slot < 0) return -1;
        appExtraWorlds[appExtraWorldCount++] = {id, slot};
    }
    return 0;
}

int appStart(int* argc, char** argv)
{
    glutInit(argc, argv);
    // Some drivers are loaded already here, and a start that fails below
    // would unload them before the leak checker reports.
    appPinGlDriver();
    // Closing the window then leaves through exit(), so appShutdown runs.
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_EXIT);

    if (arVideoOpen(appOptions.video) < 0)
        return fail("ビデオデバイスのエラー", std::string("no video source of ") +
                                                  appOptions.video +
                                                  " delivers frames (see the lines above)");
    int width, height;
    if (arVideoInqSize(&width, &height) < 0)
        return fail("画像サイズを取得できませんでした\n", "the video source gives no frame size");
    // A camera unplugged or a stream that stops is tried again every two
    // seconds; meanwhile the last picture stays on screen.
    arVideoSetRetry(2000);

    arCameraParam fileRecord, camera;
    if (arCameraRead(appOptions.camera, 1, &fileRecord) < 0)
        return fail(
            "カメラパラメータの読み込みに失敗しました\n",
            std::string("cannot read camera file ") + appOptions.camera + ": " + arLastError());
    // A record that reads but cannot be used fails the same way.
    char reason[160];
    if (arCameraCheck(&fileRecord, reason, sizeof reason) < 0)
        return fail("カメラパラメータの読み込みに失敗しました\n",
                    std::string("camera file ") + appOptions.camera + " is unusable: " + reason);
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

    appPatternId = loadPattern(appOptions.markers[0].pattern);
    if (appPatternId < 0) return -1;

    if (appOptions.browserWorlds) arVrmlReadLikeBrowsers(1);
    printf("VRMLの読み込み中...");
    fflush(stdout);
    appSceneSlot = loadWorld(appOptions.markers[0].world);
    if (appSceneSlot < 0) return -1;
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
