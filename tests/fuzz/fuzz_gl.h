// One small offscreen GL context for the fuzz targets that draw worlds: a GLX
// pbuffer on the X display (Xvfb will do). Without a display nothing is
// drawn and the targets only load.
#pragma once

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cmath>

// The GL drivers keep their own caches for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libGLX\nleak:libGL\nleak:_dri.so\nleak:libLLVM\nleak:libX11\nleak:libxcb\nleak:libCoin\n";
}

// True when a context is current (made on the first call).
inline bool fuzzGlReady()
{
    static int state = 0;  // 0: not tried, 1: ready, -1: none
    if (state != 0) return state > 0;
    state = -1;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const int attributes[] = {GLX_DRAWABLE_TYPE,
                              GLX_PBUFFER_BIT,
                              GLX_RENDER_TYPE,
                              GLX_RGBA_BIT,
                              GLX_RED_SIZE,
                              8,
                              GLX_GREEN_SIZE,
                              8,
                              GLX_BLUE_SIZE,
                              8,
                              GLX_DEPTH_SIZE,
                              16,
                              None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), attributes, &count);
    if (configs == nullptr || count == 0) return false;
    const int size[] = {GLX_PBUFFER_WIDTH, 64, GLX_PBUFFER_HEIGHT, 48, None};
    GLXPbuffer surface = glXCreatePbuffer(display, configs[0], size);
    GLXContext context = glXCreateNewContext(display, configs[0], GLX_RGBA_TYPE, nullptr, True);
    XFree(configs);
    if (context == nullptr || !glXMakeContextCurrent(display, surface, surface, context))
        return false;
    glViewport(0, 0, 64, 48);
    state = 1;
    return true;
}

// One frame of a slot, seen from a camera in front of the marker, as the
// viewer draws it.
inline void fuzzGlDraw(int slot, int (*render)(int))
{
    if (!fuzzGlReady()) return;
    glClearColor(0.2f, 0.2f, 0.2f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glFrustum(-0.4, 0.4, -0.3, 0.3, 1.0, 5000.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslated(0.0, 0.0, -300.0);
    glEnable(GL_DEPTH_TEST);
    render(slot);
    glDisable(GL_DEPTH_TEST);
    glFinish();
}
