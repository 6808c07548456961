// Status line over the picture, drawn with GLUT's bitmap font.
#include "app/status.h"

#include <GL/freeglut.h>

#include <chrono>
#include <cstdio>

#include "display/screen.h"
#include "video/video_status.h"

namespace {

bool shown = false;
bool everDrawn = false;  // a world has been on screen since the start
// Never goes back to false, so the message on standard error comes once and the status line keeps
// its note.
bool clipEnded = false;
int found = 0, drawn = 0;
double fps = 0.0;
std::chrono::steady_clock::time_point last;
// False until the first frame, which has no earlier time to measure from.
bool haveLast = false;

}  // namespace

void appStatusToggle() { shown = !shown; }

void appStatusFrame(int markersFound, int worldsDrawn)
{
    const auto now = std::chrono::steady_clock::now();
    if (haveLast) {
        // At 30 fps, a frame that took 0.05 s gives 0.9 * 30 + 0.1 / 0.05 = 29. The first measured
        // interval sets fps directly, as 0.0 stands for no figure yet.
        const double seconds = std::chrono::duration<double>(now - last).count();
        // Smoothed over about ten frames so the figure can be read.
        if (seconds > 0.0) fps = fps == 0.0 ? 1.0 / seconds : 0.9 * fps + 0.1 / seconds;
    }
    last = now;
    haveLast = true;
    found = markersFound;
    drawn = worldsDrawn;
    if (worldsDrawn > 0) everDrawn = true;
}

void appStatusDraw()
{
    // Only the drawing stops while hidden; appStatusFrame keeps counting, so the figures are
    // current when the line is shown.
    if (!shown) return;
    char line[256];
    // "marker lost" needs a world to have been drawn before; until then the text says that no
    // known marker has been seen.
    const char* state = drawn > 0 ? "" : everDrawn ? "  marker lost" : "  no known marker yet";
    std::snprintf(line, sizeof line,
                  "%.1f fps  source: %s  markers found: %d, worlds shown: %d%s%s", fps,
                  arVideoName(), found, drawn, state, clipEnded ? "  clip ended" : "");

    arScreenMode2D();
    const int width =
        glutBitmapLength(GLUT_BITMAP_HELVETICA_12, reinterpret_cast<const unsigned char*>(line));
    int viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    const float top = static_cast<float>(viewport[3]);
    glColor4f(0.0f, 0.0f, 0.0f, 1.0f);
    // The bar is 20 units high and leaves 6 on either side of the text: with a viewport height of
    // 480 it spans 460 to 480, with the baseline at 465.
    glRectf(0.0f, top - 20.0f, static_cast<float>(width + 12), top);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glRasterPos2f(6.0f, top - 15.0f);
    glutBitmapString(GLUT_BITMAP_HELVETICA_12, reinterpret_cast<const unsigned char*>(line));
}

void appStatusNoFrame()
{
    if (clipEnded || !arVideoEnded()) return;
    clipEnded = true;
    std::fprintf(stderr,
                 "quorvix: the video source \"%s\" has ended; the last frame stays on screen\n",
                 arVideoName());
}
