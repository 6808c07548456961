// Window set-up, the event loop with its one-shot first display, drawing modes
// and the head-mounted stencil.
#include "display/screen.h"

#include <GL/freeglut.h>
#include <GL/gl.h>

#include "display/image.h"
#include "display/projection.h"
#include "math/timer.h"

// The texture sizes start at 1 so that a division by one of them is defined even before
// arScreenInit has run. Every other field starts at zero: the callbacks are null and stereoReady
// is 0, which keeps the eye views inactive.
arScreenStateRecord arScreenState = [] {
    arScreenStateRecord s{};
    s.textureWidth = 1;
    s.textureWidth2 = 1;
    s.textureHeight = 1;
    s.halfTextureWidth = 1;
    s.halfTextureHeight = 1;
    return s;
}();

// Doubles up from 1, so 640 gives 1024, 512 stays 512, and zero or a negative n gives 1. Above
// 2^30 the result is smaller than n.
int arScreenPowerOfTwo(int n)
{
    int p = 1;
    // Stop at 2^30 so an absurd request cannot overflow.
    while (p < n && p < (1 << 30)) p *= 2;
    return p;
}

// The geometry comes first because the window is created from it; the texture calls come after
// glutCreateWindow because they need its GL context.
void arScreenInit(const arCameraParam* camera, double zoom, int fullScreen, int columns, int rows,
                  int hmdMode)
{
    arScreenStateRecord& s = arScreenState;
    s.hmdMode = hmdMode;
    s.zoom = zoom;
    s.imageWidth = camera->width;
    s.imageHeight = camera->height;

    // The head-mounted main view has a fixed size, the one hmdView uses for its viewport, whatever
    // the zoom. The sub-views still follow the camera picture.
    if (hmdMode) {
        s.mainWidth = 640;
        s.mainHeight = 480;
    } else {
        s.mainWidth = static_cast<int>(s.imageWidth * zoom);
        s.mainHeight = static_cast<int>(s.imageHeight * zoom);
    }
    s.subWidth = static_cast<int>(s.imageWidth * zoom / 2);
    s.subHeight = static_cast<int>(s.imageHeight * zoom / 2);

    // A negative grid would give a negative window height; treat it as none.
    if (columns < 0) columns = 0;
    if (rows < 0) rows = 0;
    // The product is taken in 64 bits so that large arguments cannot overflow it. A 3 x 3 grid
    // becomes 3 x 2, 5 x 3 becomes 5 x 1, and 20 x 1 becomes 8 x 1. Columns cannot be zero here,
    // since the product is above 8.
    if (static_cast<long long>(columns) * rows > 8) {
        if (columns > 8) columns = 8;
        rows = 8 / columns;
    }
    s.columns = columns;
    s.rows = rows;

    // The sub-views are stacked under the main view, so heights add up while the wider of the two
    // sets the width. A 640 x 480 picture at zoom 1 with a 4 x 2 grid gives 1280 x 960.
    s.windowWidth = s.subWidth * columns > s.mainWidth ? s.subWidth * columns : s.mainWidth;
    s.windowHeight = s.subHeight * rows + s.mainHeight;

    // Second matrix row to upward y, so projected rows match GL window rows.
    s.camera = *camera;
    // After the division by depth this turns y into imageHeight - 1 - y: in a picture 480 high,
    // row 0 becomes 479. It changes the copy in the state, not the caller's record, and must
    // precede the projection built from it.
    for (int i = 0; i < 4; i++)
        s.camera.matrix[1][i] = (s.imageHeight - 1) * s.camera.matrix[2][i] - s.camera.matrix[1][i];
    arScreenProjection(&s.camera, 50.0, 5000.0, s.projection);

    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH | GLUT_STENCIL);
    glutInitWindowPosition(0, 0);
    glutInitWindowSize(s.windowWidth, s.windowHeight);
    glutCreateWindow("");
    if (fullScreen) {
        glutFullScreen();
        // Only the window size follows the screen. View rectangles are measured down from
        // windowHeight, so the views keep their size and stay at the top.
        s.windowWidth = glutGet(GLUT_SCREEN_WIDTH);
        s.windowHeight = glutGet(GLUT_SCREEN_HEIGHT);
    }

    s.mouseCallback = nullptr;
    s.keyCallback = nullptr;
    s.frameCallback = nullptr;

    glGenTextures(4, s.textures);
    for (int i = 0; i < 3; i++) {
        glBindTexture(GL_TEXTURE_2D, s.textures[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // The default minifying filter expects mipmaps; a texture with a single level would be
        // incomplete and not be applied.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        // Rows of pixel data are taken as packed, without padding to four bytes.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_DECAL);
    }
    glBindTexture(GL_TEXTURE_2D, 0);

    // Wide frames are split at column 512: a width of 640 needs textures of 512 and 128, a width
    // of 720 needs 512 and 256.
    if (s.imageWidth <= 512) {
        s.textureWidth = arScreenPowerOfTwo(s.imageWidth);
        s.textureWidth2 = 1;
    } else {
        s.textureWidth = 512;
        s.textureWidth2 = arScreenPowerOfTwo(s.imageWidth - 512);
    }
    s.textureHeight = arScreenPowerOfTwo(s.imageHeight);
    s.halfTextureWidth = arScreenPowerOfTwo(s.imageWidth / 2);
    s.halfTextureHeight = arScreenPowerOfTwo(s.imageHeight / 2);
    arScreenImageReset();
}

void arScreenQuery(int* hmdMode, int* columns, int* rows, arScreenMouseFunc* mouse,
                   arScreenKeyFunc* key, arScreenFrameFunc* frame)
{
    *hmdMode = arScreenState.hmdMode;
    *columns = arScreenState.columns;
    *rows = arScreenState.rows;
    *mouse = arScreenState.mouseCallback;
    *key = arScreenState.keyCallback;
    *frame = arScreenState.frameCallback;
}

void arScreenMainLoop(arScreenMouseFunc mouse, arScreenKeyFunc key, arScreenFrameFunc frame)
{
    // Kept in the state because the first display takes no arguments and installs them from there.
    arScreenState.mouseCallback = mouse;
    arScreenState.keyCallback = key;
    arScreenState.frameCallback = frame;
    glutDisplayFunc(arScreenFirstDisplay);
    glutMainLoop();
}

void arScreenFirstDisplay()
{
    arTimerSleep(500);
    arScreenMode2D();
    // The row pattern is written once, here, and later mode calls only test against it.
    // arScreenMode2D must come first because the pattern is drawn in window pixels.
    if (arScreenState.hmdMode) {
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        arScreenStencilInterleave();
        arScreenSwap();
    }
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    // A clear reaches only the back buffer, so it is repeated after the swap.
    glClear(GL_COLOR_BUFFER_BIT);
    arScreenSwap();
    glClear(GL_COLOR_BUFFER_BIT);
    arScreenSwap();

    glutKeyboardFunc(arScreenState.keyCallback);
    glutMouseFunc(arScreenState.mouseCallback);
    // freeglut refuses a null display callback; without a frame function the
    // first display simply stays installed.
    if (arScreenState.frameCallback) glutDisplayFunc(arScreenState.frameCallback);
    // Unlike the display callback, the idle callback may be null, which means none. A frame
    // function therefore also runs whenever no events are waiting.
    glutIdleFunc(arScreenState.frameCallback);
}

void arScreenSwap() { glutSwapBuffers(); }

void arScreenCleanup() {}

// Maps one unit to one window pixel. It also switches the stencil test off, so arScreenMode2DLeft
// and arScreenMode2DRight have to be called after it, and they rely on its projection.
void arScreenMode2D()
{
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, arScreenState.windowWidth, 0, arScreenState.windowHeight, -1, 1);
    glViewport(0, 0, arScreenState.windowWidth, arScreenState.windowHeight);
    arScreenStencilSelect(0);
}

void arScreenMode2DLeft()
{
    if (arScreenState.hmdMode) arScreenStencilSelect(1);
}

void arScreenMode2DRight()
{
    if (arScreenState.hmdMode) arScreenStencilSelect(2);
}

void arScreenMode3D()
{
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

// With a window 960 high, a main view of 640 x 480 and sub-views of 320 x 240, the main view has
// its bottom at 480, row 1 at 240 and row 2 at 0; column 2 starts at x = 320.
void arScreenViewRect(int column, int row, int rect[4])
{
    const arScreenStateRecord& s = arScreenState;
    if (column == 0 && row == 0) {
        const int w = static_cast<int>(s.imageWidth * s.zoom);
        const int h = static_cast<int>(s.imageHeight * s.zoom);
        rect[0] = 0;
        rect[1] = s.windowHeight - h;
        rect[2] = w;
        rect[3] = h;
    } else {
        rect[0] = (column - 1) * s.subWidth;
        rect[1] = s.windowHeight - s.mainHeight - row * s.subHeight;
        rect[2] = s.subWidth;
        rect[3] = s.subHeight;
    }
}

// Leaves the projection matrix current, so a caller must select GL_MODELVIEW again before loading
// an object's transform.
void arScreenCameraView(int column, int row)
{
    int r[4];
    arScreenViewRect(column, row, r);
    glViewport(r[0], r[1], r[2], r[3]);
    arScreenStencilSelect(0);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixd(arScreenState.projection);
}

static void hmdView(int stencil, const double* projection)
{
    // Without head-mounted mode and prepared stereo projections, the viewport, stencil and
    // matrices stay as they were.
    if (!arScreenState.hmdMode || arScreenState.stereoReady != 1) return;
    glViewport(0, arScreenState.windowHeight - 480, 640, 480);
    arScreenStencilSelect(stencil);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixd(projection);
}

void arScreenHmdViewLeft() { hmdView(1, arScreenState.leftProjection); }

void arScreenHmdViewRight() { hmdView(2, arScreenState.rightProjection); }

void arScreenStencilSelect(int value)
{
    if (value == 0) {
        glDisable(GL_STENCIL_TEST);
        glStencilFunc(GL_ALWAYS, 0, 0);
    } else {
        glEnable(GL_STENCIL_TEST);
        // The value is both reference and mask, so each eye tests its own bit: a pixel holding 2
        // fails the test for 1 because 2 & 1 is 0. The keep operations below preserve the pattern
        // while drawing.
        glStencilFunc(GL_EQUAL, value, static_cast<GLuint>(value));
    }
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
}

static void interleaveRows(int first, int stencil)
{
    const arScreenStateRecord& s = arScreenState;
    // Rows are counted from the bottom of the main view, not of the window: with heights 960 and
    // 480 the first line lies at y = 480.5.
    const int base = s.windowHeight - s.mainHeight;
    glStencilFunc(GL_ALWAYS, stencil, static_cast<GLuint>(stencil));
    glStencilOp(GL_REPLACE, GL_REPLACE, GL_REPLACE);
    // Through the row's pixel centres: a line on the row's lower edge is
    // left to the rasteriser's tie rule, and Mesa gives it the row below.
    glBegin(GL_LINES);
    for (int y = first; y < s.mainHeight; y += 2) {
        glVertex2f(0.0f, static_cast<float>(base + y + 0.5));
        glVertex2f(static_cast<float>(s.windowWidth), static_cast<float>(base + y + 0.5));
    }
    glEnd();
}

void arScreenStencilInterleave()
{
    glEnable(GL_STENCIL_TEST);
    glClearStencil(0);
    glClear(GL_STENCIL_BUFFER_BIT);
    // One pixel wide, so that a line marks its own row and does not spill into the other eye's.
    glLineWidth(1.0f);
    // Even rows get 1 and odd rows 2. The lines reach the colour buffer as well;
    // arScreenFirstDisplay clears it afterwards.
    interleaveRows(0, 1);
    interleaveRows(1, 2);
    glStencilFunc(GL_ALWAYS, 0, 0);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    glDisable(GL_STENCIL_TEST);
}
