// The single GLUT window and the GL state everything draws with.
//
// arScreenInit opens the window sized from a camera record (call once, after
// glutInit). arScreenMainLoop shows two black frames, then hands the event
// loop to the application's callbacks for good. Drawing happens between a
// mode call (2D in window pixels, or 3D through the camera projection) and
// arScreenSwap, on the GL thread only. No call reports an error.
//
// Window coordinates have their origin at the bottom-left corner. View
// (0, 0) is the main view at the window's top left; views (c, r) with
// 1 <= c <= columns, 1 <= r <= rows are half-size sub-views below it.
#pragma once

#include "../camera/camera_param.h"

#ifdef __cplusplus
extern "C" {
#endif

// Application callbacks: GLUT mouse and key events, and one frame.
typedef void (*arScreenMouseFunc)(int button, int state, int x, int y);
typedef void (*arScreenKeyFunc)(unsigned char key, int x, int y);
typedef void (*arScreenFrameFunc)();

// The display's state: window and view geometry, GL projections, textures
// and the application's callbacks.
typedef struct arScreenStateRecord {
    int hmdMode;
    double zoom;
    int imageWidth, imageHeight;  // camera frame size
    int mainWidth, mainHeight;    // main view, window pixels
    int subWidth, subHeight;      // one sub-view
    int columns, rows;            // sub-view grid, at most 8 views
    int windowWidth, windowHeight;
    arCameraParam camera;   // matrix row 1 converted to upward y
    double projection[16];  // column-major GL matrix of camera
    double leftProjection[16];
    double rightProjection[16];
    int stereoReady;
    unsigned int textures[4];  // GL names; 0, 1: full frame, 2: half frame
    int textureWidth;          // texture 0, power of two, at most 512
    int textureWidth2;         // texture 1, frames wider than 512 only
    int textureHeight;         // textures 0 and 1
    int halfTextureWidth, halfTextureHeight;
    arScreenMouseFunc mouseCallback;
    arScreenKeyFunc keyCallback;
    arScreenFrameFunc frameCallback;
} arScreenStateRecord;

// Read by the image display and the projection helpers; written here and by
// arScreenStereoInit only.
extern arScreenStateRecord arScreenState;

// Opens the window sized from camera times zoom; columns x rows sub-views,
// hmdMode 1 for interleaved eye rows.
void arScreenInit(const arCameraParam* camera, double zoom, int fullScreen, int columns, int rows,
                  int hmdMode);
// The mode, sub-view grid and callbacks in force.
void arScreenQuery(int* hmdMode, int* columns, int* rows, arScreenMouseFunc* mouse,
                   arScreenKeyFunc* key, arScreenFrameFunc* frame);
// Does not return. A null mouse callback switches mouse events off.
void arScreenMainLoop(arScreenMouseFunc mouse, arScreenKeyFunc key, arScreenFrameFunc frame);
// Display callback until the window is first shown: clears both colour
// buffers to black, then installs the application's callbacks.
void arScreenFirstDisplay();
void arScreenSwap();
void arScreenCleanup();

// 2D drawing in window pixels; the Left/Right forms restrict drawing to
// one eye's rows in head-mounted mode.
void arScreenMode2D();
void arScreenMode2DLeft();
void arScreenMode2DRight();
// 3D drawing: identity modelview; pick the view and projection with
// arScreenCameraView or an eye view.
void arScreenMode3D();
// Viewport of view (column, row) with the camera projection.
void arScreenCameraView(int column, int row);
// Full-window viewport with an eye's projection, on that eye's rows.
void arScreenHmdViewLeft();
void arScreenHmdViewRight();
// 0 draws everywhere, 1 and 2 only on one eye's interleaved rows;
// arScreenStencilInterleave writes that row pattern.
void arScreenStencilSelect(int value);
void arScreenStencilInterleave();

// Rectangle of a view in window coordinates: left, bottom, width, height.
void arScreenViewRect(int column, int row, int rect[4]);
// Smallest power of two, counting up from 1, that is at least n.
int arScreenPowerOfTwo(int n);

#ifdef __cplusplus
}
#endif
