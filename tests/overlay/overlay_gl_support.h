// GL side of the overlay tests: one hidden GLUT window shared by all tests of a
// program, a camera built the way the application builds it (projection from
// the camera matrix, marker transform as modelview), expected window positions
// computed independently of GL, and pixel read-back.
#pragma once

#include "overlay_test_support.h"

#include <GL/freeglut.h>
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <vector>

namespace overlay_test {

constexpr int W = 320, H = 240;
constexpr double F = 400.0, CX = 160.0, CY = 120.0;

// Camera as the application has it: looks along +z, image y down, f = 400 px.
// Marker `distance` units away, tilted back by `tiltDegrees`, x to the right,
// its z axis toward the camera.
struct Camera {
    double r[3][3];
    double t[3];
    double projection[16];
    double modelview[16];
};

inline Camera makeCamera(double tiltDegrees, double tx, double ty, double distance)
{
    Camera c{};
    const double a = tiltDegrees * M_PI / 180.0, s = std::sin(a), co = std::cos(a);
    const double r[3][3] = {{1, 0, 0}, {0, -co, -s}, {0, s, -co}};
    std::memcpy(c.r, r, sizeof r);
    c.t[0] = tx;
    c.t[1] = ty;
    c.t[2] = distance;
    const double n = 50.0, f = 5000.0;
    const double p[16] = {2 * F / W,
                          0,
                          0,
                          0,
                          0,
                          -2 * F / H,
                          0,
                          0,
                          2 * CX / W - 1,
                          1 - 2 * CY / H,
                          (f + n) / (f - n),
                          1,
                          0,
                          0,
                          -2 * f * n / (f - n),
                          0};
    std::memcpy(c.projection, p, sizeof p);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) c.modelview[i + 4 * j] = c.r[i][j];
        c.modelview[i + 12] = c.t[i];
    }
    c.modelview[15] = 1.0;
    return c;
}

struct Placement {
    double translation[3];
    double rotation[4];  // degrees, axis
    double scale[3];
};

// Window position (x right, y up, in pixels) of a world point.
inline void project(const Camera& c, const Placement& pl, const double world[3], double& x,
                    double& y)
{
    double p[3] = {world[0] * pl.scale[0], world[1] * pl.scale[1], world[2] * pl.scale[2]};
    if (pl.rotation[0] != 0.0) {
        double k[3] = {pl.rotation[1], pl.rotation[2], pl.rotation[3]};
        const double len = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
        for (double& e : k) e /= len;
        const double a = pl.rotation[0] * M_PI / 180.0, s = std::sin(a), co = std::cos(a);
        const double dot = k[0] * p[0] + k[1] * p[1] + k[2] * p[2];
        const double cross[3] = {k[1] * p[2] - k[2] * p[1], k[2] * p[0] - k[0] * p[2],
                                 k[0] * p[1] - k[1] * p[0]};
        for (int i = 0; i < 3; ++i) p[i] = p[i] * co + cross[i] * s + k[i] * dot * (1 - co);
    }
    for (int i = 0; i < 3; ++i) p[i] += pl.translation[i];
    double q[3];
    for (int i = 0; i < 3; ++i)
        q[i] = c.r[i][0] * p[0] + c.r[i][1] * p[1] + c.r[i][2] * p[2] + c.t[i];
    x = F * q[0] / q[2] + CX;
    y = H - (F * q[1] / q[2] + CY);
}

struct Box {
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    int count = 0;
    void add(double x, double y)
    {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
        ++count;
    }
};

// Window rectangle of the cube of side `size` centred at `centre`.
inline Box projectCube(const Camera& c, const Placement& pl, const double centre[3], double size)
{
    Box b;
    for (int corner = 0; corner < 8; ++corner) {
        const double p[3] = {centre[0] + ((corner & 1) ? 0.5 : -0.5) * size,
                             centre[1] + ((corner & 2) ? 0.5 : -0.5) * size,
                             centre[2] + ((corner & 4) ? 0.5 : -0.5) * size};
        double x, y;
        project(c, pl, p, x, y);
        b.add(x, y);
    }
    return b;
}

struct Pixels {
    std::vector<unsigned char> rgba = std::vector<unsigned char>(W * H * 4);
    const unsigned char* at(int x, int y) const { return &rgba[(y * W + x) * 4]; }
    // Rectangle of pixel centres whose colour passes `test`.
    template <class Test>
    Box find(Test test) const
    {
        Box b;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (test(at(x, y))) b.add(x + 0.5, y + 0.5);
        return b;
    }
};

inline bool isRed(const unsigned char* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }
inline bool isGreen(const unsigned char* p) { return p[0] < 60 && p[1] > 200 && p[2] < 60; }

// The GL driver is unloaded at exit before the leak checker reports, which would
// leave the driver's own allocations without names to match its suppressions.
inline int pinDriverModule(struct dl_phdr_info* info, size_t, void*)
{
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "_dri.so") != nullptr)
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}
inline void pinGlDriver() { dl_iterate_phdr(pinDriverModule, nullptr); }

class OverlayRender : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return;
        if (window_ == 0) {
            static bool glutReady = false;
            if (!glutReady) {
                int argc = 1;
                char name[] = "overlay-tests";
                char* argv[] = {name, nullptr};
                glutInit(&argc, argv);
                glutReady = true;
            }
            glutInitDisplayMode(GLUT_RGBA | GLUT_DEPTH | GLUT_DOUBLE);
            glutInitWindowSize(W, H);
            window_ = glutCreateWindow("overlay tests");
            pinGlDriver();
        }
    }
    // Worlds go before the GL context they drew into.
    static void TearDownTestSuite()
    {
        releaseAllSlots();
        if (window_ != 0) glutDestroyWindow(window_);
        window_ = 0;
    }
    void SetUp() override
    {
        if (window_ == 0) GTEST_SKIP() << "no X display";
        glViewport(0, 0, W, H);
        glDrawBuffer(GL_BACK);
        glReadBuffer(GL_BACK);
    }
    void TearDown() override { releaseAllSlots(); }

    int load(const char* file, const char* world, const char* placement)
    {
        const int slot = arVrmlLoad(describe(file, world, placement).c_str());
        EXPECT_GE(slot, 0);
        return slot;
    }

    // The camera picture stand-in: one flat colour.
    static void picture(float r, float g, float b)
    {
        glClearColor(r, g, b, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    // What the application does for a frame with its marker in view.
    static void drawOverlay(int slot, const Camera& c)
    {
        glMatrixMode(GL_PROJECTION);
        glLoadMatrixd(c.projection);
        glMatrixMode(GL_MODELVIEW);
        glLoadMatrixd(c.modelview);
        glClear(GL_DEPTH_BUFFER_BIT);
        glEnable(GL_DEPTH_TEST);
        glPushMatrix();
        EXPECT_EQ(arVrmlRender(slot), 0);
        glPopMatrix();
        glDisable(GL_DEPTH_TEST);
    }

    static Pixels read()
    {
        Pixels p;
        glFinish();
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, p.rgba.data());
        return p;
    }

    static inline int window_ = 0;
};

inline void expectBox(const Box& seen, const Box& expected)
{
    ASSERT_GT(seen.count, 0) << "nothing drawn";
    // Pixel centres inside the exact outline lie within half a pixel of its edges.
    EXPECT_NEAR(seen.x0, expected.x0, 1.0);
    EXPECT_NEAR(seen.x1, expected.x1, 1.0);
    EXPECT_NEAR(seen.y0, expected.y0, 1.0);
    EXPECT_NEAR(seen.y1, expected.y1, 1.0);
}

}  // namespace overlay_test
