/* A cube standing on the marker, drawn with plain OpenGL over the camera picture.
 * usage: gl_cube CAMERA.dat PATTERN VIDEO.xml      (Escape or q ends it) */
#include <GL/glut.h>
#include <stdio.h>
#include <stdlib.h>

#include <quorvix/camera/camera_param.h>
#include <quorvix/detect/detect.h>
#include <quorvix/display/image.h>
#include <quorvix/display/projection.h>
#include <quorvix/display/screen.h>
#include <quorvix/math/timer.h>
#include <quorvix/pattern/table.h>
#include <quorvix/pose/pose.h>
#include <quorvix/video/video.h>

static int patternId;
static const double markerWidth = 80.0; /* mm; the cube has the marker's size */

static void drawCube(const double transform[3][4])
{
    double m[16];
    arScreenMode3D();
    arScreenCameraView(0, 0);
    arTransformToGlMatrix(transform, m);
    /* arScreenCameraView left the projection matrix current; without this switch the marker's
       transform would replace the projection. */
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixd(m);
    /* Only depth is cleared, so the camera picture stays behind the cube while the last frame's
       depths cannot hide it. */
    glClear(GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    /* The marker's z axis points out of its face, towards the camera. */
    glTranslated(0.0, 0.0, markerWidth / 2.0);
    glColor3d(0.9, 0.3, 0.1);
    /* GLUT centres the cube on the origin. After the shift by 40 mm it spans z = 0 to 80 and
       stands on the marker. */
    glutSolidCube(markerWidth);
    glColor3d(0.0, 0.0, 0.0);
    glutWireCube(markerWidth);
    /* Off again, so that the next camera picture is not tested against this cube's depths. */
    glDisable(GL_DEPTH_TEST);
}

static void frameStep(void)
{
    uint8_t* frame = arVideoGetImage();
    /* Without a frame nothing is swapped and the last picture stays; the sleep keeps the idle
       callback from spinning. */
    if (!frame) {
        arTimerSleep(2);
        return;
    }
    arScreenMode2D();
    arScreenDrawImage(frame, 0, 0);
    arMarker* markers;
    int count;
    /* A failed detection counts as no markers, so the picture is still shown. */
    if (arMarkerDetect(frame, 100, &markers, &count) < 0) count = 0;
    /* Comes after the drawing and the detection, the last uses of frame. */
    arVideoCapNext();
    const arMarker* best = NULL;
    for (int i = 0; i < count; i++)
        if (markers[i].patternId == patternId &&
            (!best || markers[i].confidence > best->confidence))
            best = &markers[i];
    const double centre[2] = {0.0, 0.0};
    double transform[3][4];
    if (best && arPoseFromMarker(best, centre, markerWidth, transform) >= 0.0) drawCube(transform);
    arScreenSwap();
}

static void key(unsigned char k, int x, int y)
{
    (void)x;
    (void)y;
    if (k == 27 || k == 'q') exit(0);
}

static void finish(void)
{
    arVideoCapStop();
    arVideoClose();
    arScreenCleanup();
}

int main(int argc, char** argv)
{
    /* Runs before the argument count is checked because GLUT removes its own options from argv. */
    glutInit(&argc, argv);
    if (argc != 4) {
        fprintf(stderr, "usage: %s CAMERA.dat PATTERN VIDEO.xml\n", argv[0]);
        return 2;
    }
    arCameraParam camera, resized;
    int width, height;
    if (arVideoOpen(argv[3]) < 0 || arVideoInqSize(&width, &height) < 0) return 1;
    if (arCameraRead(argv[1], 1, &camera) < 0 || (patternId = arPatternLoad(argv[2])) < 0) return 1;
    arCameraResize(&camera, width, height, &resized);
    arCameraInstall(&resized);
    arScreenInit(&resized, 1.0, 0, 0, 0, 0);
    glutSetWindowTitle("Quorvix cube");
    arVideoCapStart();
    /* The main loop does not return, so the clean-up hangs on the exit call in key. It is
       registered once capture has started; earlier failures leave without it. */
    atexit(finish);
    arScreenMainLoop(NULL, key, frameStep);
    return 0;
}
