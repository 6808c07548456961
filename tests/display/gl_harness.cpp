#include "tests/display/gl_harness.h"

#include <GL/freeglut.h>
#include <GL/gl.h>

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <chrono>
#include <thread>

#include "display/screen.h"

// The X server resets when its last client leaves and refuses connections
// meanwhile; wait for it, and keep a connection for the program's lifetime.
void holdDisplay()
{
    static Display* display = nullptr;
    for (int i = 0; i < 50 && display == nullptr; i++) {
        display = XOpenDisplay(nullptr);
        if (display == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

static bool shown = false;
static void markShown() { shown = true; }

arCameraParam testCamera(int width, int height, double f)
{
    arCameraParam c{};
    c.width = width;
    c.height = height;
    c.matrix[0][0] = f;
    c.matrix[0][2] = width / 2.0;
    c.matrix[1][1] = f;
    c.matrix[1][2] = height / 2.0;
    c.matrix[2][2] = 1.0;
    c.distortion[0] = width / 2.0;
    c.distortion[1] = height / 2.0;
    c.distortion[2] = 0.0;
    c.distortion[3] = 1.0;
    return c;
}

void openScreen(const arCameraParam& camera, double zoom, int fullScreen, int columns, int rows,
                int hmdMode)
{
    static bool initialised = false;
    if (!initialised) {
        int argc = 1;
        char name[] = "display_tests";
        char* argv[] = {name, nullptr};
        // Keep the GL driver mapped until the process ends: the leak checker
        // can then name it (its blocks are suppressed as driver-owned)
        // instead of reporting them from an unloaded, unknown module.
        dlopen("libGLX_mesa.so.0", RTLD_NOW | RTLD_NODELETE);
        dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
        holdDisplay();
        glutInit(&argc, argv);
        initialised = true;
    }
    arScreenInit(&camera, zoom, fullScreen, columns, rows, hmdMode);
    shown = false;
    glutDisplayFunc(markShown);
    for (int i = 0; i < 500 && !shown; i++) {
        glutMainLoopEvent();
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<uint8_t> readPixels(unsigned int buffer, int x, int y, int width, int height)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    glFinish();
    glReadBuffer(buffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

std::vector<uint8_t> noiseFrame(int width, int height, unsigned seed)
{
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
    unsigned state = seed;
    for (size_t i = 0; i < frame.size(); i++) {
        state = state * 1664525u + 1013904223u;
        frame[i] = static_cast<uint8_t>(state >> 24);
    }
    return frame;
}
