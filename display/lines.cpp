// Line drawing in image and window coordinates.
#include "display/lines.h"

#include <GL/gl.h>

#include "camera/distortion.h"
#include "display/image.h"
#include "display/screen.h"

// Draws lines over the camera picture by turning image points into window points and emitting
// GL_LINES. arScreenDrawLine applies the lens distortion if the display mode needs it, multiplies
// by the zoom and passes the result to windowPoint, which flips y and halves sub-view coordinates.
// arScreenDrawSquare goes through it once per edge, while arScreenDrawWindowLine bypasses both
// steps.
static void windowPoint(double x, double y, int column, int row, GLfloat* wx, GLfloat* wy)
{
    const arScreenStateRecord& s = arScreenState;
    if (column == 0 && row == 0) {
        *wx = static_cast<GLfloat>(x);
        *wy = static_cast<GLfloat>((s.windowHeight - 1) - y);
    } else {
        *wx = static_cast<GLfloat>((column - 1) * s.subWidth + x / 2);
        *wy = static_cast<GLfloat>((s.windowHeight - s.mainHeight - (row - 1) * s.subHeight - 1) -
                                   y / 2);
    }
}

void arScreenDrawLine(double x1, double y1, double x2, double y2, int column, int row)
{
    const arScreenStateRecord& s = arScreenState;
    // The parameters are by-value copies, so overwriting them leaves the caller's points alone.
    if (arScreenDrawMode != 1) {
        arCameraIdealToObserved(s.camera.distortion, x1, y1, &x1, &y1);
        arCameraIdealToObserved(s.camera.distortion, x2, y2, &x2, &y2);
    }
    GLfloat a[2], b[2];
    // Zoom comes first because windowPoint expects zoomed pixels: at zoom 2 in a 960-high window,
    // (10, 20) in view (0, 0) becomes (20, 919).
    windowPoint(x1 * s.zoom, y1 * s.zoom, column, row, &a[0], &a[1]);
    windowPoint(x2 * s.zoom, y2 * s.zoom, column, row, &b[0], &b[1]);
    glBegin(GL_LINES);
    glVertex2f(a[0], a[1]);
    glVertex2f(b[0], b[1]);
    glEnd();
    glFlush();
}

void arScreenDrawSquare(const double corners[4][2], int column, int row)
{
    for (int i = 0; i < 4; i++) {
        const int j = (i + 1) % 4;
        arScreenDrawLine(corners[i][0], corners[i][1], corners[j][0], corners[j][1], column, row);
    }
}

void arScreenDrawWindowLine(double x1, double y1, double x2, double y2)
{
    // In a 720-high window with a 480-high main view, base is 240, so y1 = 10 draws at 250.
    const double base = arScreenState.windowHeight - arScreenState.mainHeight;
    glBegin(GL_LINES);
    glVertex2f(static_cast<GLfloat>(x1), static_cast<GLfloat>(base + y1));
    glVertex2f(static_cast<GLfloat>(x2), static_cast<GLfloat>(base + y2));
    glEnd();
}
