// Resized window: draw off screen at the opening size, then scale into place.
#define GL_GLEXT_PROTOTYPES 1
#include "app/window_fit.h"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>

#include "display/screen.h"

namespace {

int windowW = 0, windowH = 0;  // present window size; 0 until resized
GLuint framebuffer = 0, colour = 0, depth = 0;
// Set by appWindowFitBegin and cleared by appWindowFitEnd, so a frame is finished the way it was
// started.
bool redirected = false;

// Only records the size. Installing it replaces GLUT's default handler, which would set the
// viewport to the new window size.
void reshape(int w, int h)
{
    windowW = w;
    windowH = h;
}

bool resized()
{
    return windowW > 0 && windowH > 0 &&
           (windowW != arScreenState.windowWidth || windowH != arScreenState.windowHeight);
}

// The off-screen target at the opening size, made on first need.
bool ensureTarget()
{
    // One target serves every later window size, because its own size does not depend on windowW
    // or windowH.
    if (framebuffer != 0) return true;
    const int w = arScreenState.windowWidth, h = arScreenState.windowHeight;
    glGenFramebuffers(1, &framebuffer);
    glGenRenderbuffers(1, &colour);
    glGenRenderbuffers(1, &depth);
    glBindRenderbuffer(GL_RENDERBUFFER, colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    glBindRenderbuffer(GL_RENDERBUFFER, depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    // One renderbuffer serves as both depth and stencil, matching its packed DEPTH24_STENCIL8
    // format.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!complete) {
        glDeleteFramebuffers(1, &framebuffer);
        framebuffer = 0;
    }
    return complete;
}

}  // namespace

void appWindowFitInstall() { glutReshapeFunc(reshape); }

void appWindowFitBegin()
{
    // The order matters: no target is made while the window has its opening size. If none can be
    // made, the frame is drawn straight into the window.
    redirected = resized() && ensureTarget();
    if (redirected) glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
}

void appWindowFitEnd()
{
    if (!redirected) return;
    redirected = false;
    const int w = arScreenState.windowWidth, h = arScreenState.windowHeight;
    // The smaller ratio makes the whole picture fit. For 640x480 in a 1000x600 window the ratios
    // are 1.5625 and 1.25, so the picture becomes 800x600 at x0 = 100, y0 = 0.
    const double scale =
        std::min(static_cast<double>(windowW) / w, static_cast<double>(windowH) / h);
    const int outW = static_cast<int>(w * scale + 0.5), outH = static_cast<int>(h * scale + 0.5);
    const int x0 = (windowW - outW) / 2, y0 = (windowH - outH) / 2;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glViewport(0, 0, windowW, windowH);
    // A scissor box would cut off both the clear and the blit.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    // Paints the whole window, since the blit leaves the bars beside the picture untouched.
    glClear(GL_COLOR_BUFFER_BIT);
    glBlitFramebuffer(0, 0, w, h, x0, y0, x0 + outW, y0 + outH, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    // Binds both the read and draw targets back to the window for whatever follows the frame.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}
