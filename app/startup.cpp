// Start-up: load the camera, pattern and scene, open the window, start capture.
#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "camera/camera_param.h"
#include "camera/check.h"
#include "display/screen.h"
#include "overlay/vrml.h"
#include "pattern/table.h"
#include "video/video.h"

static int fail(const char* message)
{
    printf("%s", message);
    fflush(stdout);
    return -1;
}

int appStart(int* argc, char** argv)
{
    glutInit(argc, argv);
    // Closing the window then leaves through exit(), so appShutdown runs.
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_EXIT);

    if (arVideoOpen("Data/WDM_camera_flipV.xml") < 0) return fail("ビデオデバイスのエラー");
    int width, height;
    if (arVideoInqSize(&width, &height) < 0) return fail("画像サイズを取得できませんでした\n");
    // A camera unplugged or a stream that stops is tried again every two
    // seconds; meanwhile the last picture stays on screen.
    arVideoSetRetry(2000);

    arCameraParam fileRecord, camera;
    if (arCameraRead("Data/camera_para.dat", 1, &fileRecord) < 0)
        return fail("カメラパラメータの読み込みに失敗しました\n");
    // A record that reads but cannot be used fails the same way; the reason
    // goes to standard error.
    char reason[160];
    if (arCameraCheck(&fileRecord, reason, sizeof reason) < 0) {
        fprintf(stderr, "Data/camera_para.dat: %s\n", reason);
        return fail("カメラパラメータの読み込みに失敗しました\n");
    }
    arCameraResize(&fileRecord, width, height, &camera);
    arCameraInstall(&camera);

    appPatternId = arPatternLoad("Data/patt.tolv");
    if (appPatternId < 0) return fail("パターンファイルの読み込みに失敗しました\n");

    printf("VRMLの読み込み中...");
    fflush(stdout);
    appSceneSlot = arVrmlLoad("Data/tolv.dat");
    if (appSceneSlot < 0) return fail("VRMLファイルの読み込みに失敗しました\n");
    printf("完了\n");
    fflush(stdout);

    arScreenInit(&camera, 1.0, 0, 0, 0, 0);
    appPinGlDriver();
    glutSetWindowTitle("2.0 on Quorvix");
    arVideoCapStart();
    atexit(appShutdown);
    return 0;
}
