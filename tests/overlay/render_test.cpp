// Drawing worlds on the marker, pixels read back (needs an X display; Xvfb will do).
#include "overlay_test_support.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace overlay_test;

namespace {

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

Camera makeCamera(double tiltDegrees, double tx, double ty, double distance)
{
    Camera c{};
    const double a = tiltDegrees * M_PI / 180.0, s = std::sin(a), co = std::cos(a);
    const double r[3][3] = {{1, 0, 0}, {0, -co, -s}, {0, s, -co}};
    std::memcpy(c.r, r, sizeof r);
    c.t[0] = tx;
    c.t[1] = ty;
    c.t[2] = distance;
    const double n = 50.0, f = 5000.0;
    const double p[16] = {2 * F / W, 0, 0, 0, 0, -2 * F / H, 0, 0, 2 * CX / W - 1, 1 - 2 * CY / H, (f + n) / (f - n), 1,
                          0, 0, -2 * f * n / (f - n), 0};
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
void project(const Camera& c, const Placement& pl, const double world[3], double& x, double& y)
{
    double p[3] = {world[0] * pl.scale[0], world[1] * pl.scale[1], world[2] * pl.scale[2]};
    if (pl.rotation[0] != 0.0) {
        double k[3] = {pl.rotation[1], pl.rotation[2], pl.rotation[3]};
        const double len = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
        for (double& e : k) e /= len;
        const double a = pl.rotation[0] * M_PI / 180.0, s = std::sin(a), co = std::cos(a);
        const double dot = k[0] * p[0] + k[1] * p[1] + k[2] * p[2];
        const double cross[3] = {k[1] * p[2] - k[2] * p[1], k[2] * p[0] - k[0] * p[2], k[0] * p[1] - k[1] * p[0]};
        for (int i = 0; i < 3; ++i) p[i] = p[i] * co + cross[i] * s + k[i] * dot * (1 - co);
    }
    for (int i = 0; i < 3; ++i) p[i] += pl.translation[i];
    double q[3];
    for (int i = 0; i < 3; ++i) q[i] = c.r[i][0] * p[0] + c.r[i][1] * p[1] + c.r[i][2] * p[2] + c.t[i];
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
Box projectCube(const Camera& c, const Placement& pl, const double centre[3], double size)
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
    template <class Test> Box find(Test test) const
    {
        Box b;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (test(at(x, y))) b.add(x + 0.5, y + 0.5);
        return b;
    }
};

bool isRed(const unsigned char* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }
bool isGreen(const unsigned char* p) { return p[0] < 60 && p[1] > 200 && p[2] < 60; }

class Render : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return;
        if (window_ == 0) {
            int argc = 1;
            char name[] = "overlay-tests";
            char* argv[] = {name, nullptr};
            glutInit(&argc, argv);
            glutInitDisplayMode(GLUT_RGBA | GLUT_DEPTH | GLUT_DOUBLE);
            glutInitWindowSize(W, H);
            window_ = glutCreateWindow("overlay tests");
        }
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

    static int window_;
};
int Render::window_ = 0;

void expectBox(const Box& seen, const Box& expected)
{
    ASSERT_GT(seen.count, 0) << "nothing drawn";
    // Pixel centres inside the exact outline lie within half a pixel of its edges.
    EXPECT_NEAR(seen.x0, expected.x0, 1.0);
    EXPECT_NEAR(seen.x1, expected.x1, 1.0);
    EXPECT_NEAR(seen.y0, expected.y0, 1.0);
    EXPECT_NEAR(seen.y1, expected.y1, 1.0);
}

TEST_F(Render, WorldLandsWhereMarkerAndPlacementPutIt)
{
    const double centre[3] = {20, 10, 5};  // the red box of the fixture worlds
    struct Case {
        const char* label;
        const char* world;
        const char* placement;
        Placement pl;
        Camera camera;
    } cases[] = {
        {"turned, scaled, moved", "box.wrl", "5 -3 2\n90 1 0 0\n2 2 2\n", {{5, -3, 2}, {90, 1, 0, 0}, {2, 2, 2}},
         makeCamera(35, 10, 20, 400)},
        {"angle 0 skips the rotation, uneven scale", "box.wrl", "-10 0 30\n0 0 0 1\n1 2 0.5\n",
         {{-10, 0, 30}, {0, 0, 0, 1}, {1, 2, 0.5}}, makeCamera(0, -15, 5, 300)},
        {"odd axis", "box.wrl", "0 0 0\n-30 1 1 0\n1.5 1.5 1.5\n", {{0, 0, 0}, {-30, 1, 1, 0}, {1.5, 1.5, 1.5}},
         makeCamera(50, 0, 0, 500)},
        {"the world's Viewpoint is not the camera", "box_background_viewpoint.wrl", "5 -3 2\n90 1 0 0\n2 2 2\n",
         {{5, -3, 2}, {90, 1, 0, 0}, {2, 2, 2}}, makeCamera(35, 10, 20, 400)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int slot = load("place.dat", fixture(c.world).c_str(), c.placement);
        picture(0.0f, 0.5f, 0.0f);
        drawOverlay(slot, c.camera);
        expectBox(read().find(isRed), projectCube(c.camera, c.pl, centre, 10.0));
        arVrmlRelease(slot);
    }
}

TEST_F(Render, BackgroundLeavesTheCameraPicture)
{
    const int slot = load("bg.dat", fixture("box_background_viewpoint.wrl").c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
    picture(0.0f, 1.0f, 0.0f);
    drawOverlay(slot, makeCamera(20, 0, 0, 400));
    const Pixels px = read();
    const Box red = px.find(isRed);
    ASSERT_GT(red.count, 0);
    EXPECT_EQ(px.find(isGreen).count + red.count, W * H) << "every pixel is picture or box";
}

TEST_F(Render, SceneLightsSwitch)
{
    const int slot = load("lit.dat", fixture("lit.wrl").c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
    const Camera camera = makeCamera(0, 0, 0, 400);
    auto centreGrey = [&] {
        picture(0.0f, 0.0f, 0.0f);
        drawOverlay(slot, camera);
        return int(read().at(W / 2, H / 2)[0]);
    };
    EXPECT_GT(centreGrey(), 150) << "the world's lights light it";

    arVrmlUseSceneLights(0);
    for (GLboolean callerLighting : {GL_TRUE, GL_FALSE}) {
        SCOPED_TRACE(callerLighting ? "caller left lighting on" : "caller left lighting off");
        callerLighting ? glEnable(GL_LIGHTING) : glDisable(GL_LIGHTING);
        EXPECT_LT(centreGrey(), 40) << "no GL light comes from the world";
        EXPECT_EQ(glIsEnabled(GL_LIGHTING), callerLighting) << "lighting is the caller's";
    }
    glDisable(GL_LIGHTING);
    arVrmlUseSceneLights(1);
    EXPECT_GT(centreGrey(), 150);
}

TEST_F(Render, LeavesTheGlStateAsAgreed)
{
    const int slot = arVrmlLoad(QUORVIX_SOURCE_DIR "/Data/tolv.dat");
    ASSERT_GE(slot, 0);
    advanceTo(nextEpoch());
    const Camera camera = makeCamera(40, 0, 30, 400);
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        picture(0.2f, 0.2f, 0.2f);
        glMatrixMode(GL_PROJECTION);
        glLoadMatrixd(camera.projection);
        glMatrixMode(GL_MODELVIEW);
        glLoadMatrixd(camera.modelview);
        glEnable(GL_BLEND);
        glEnable(GL_CULL_FACE);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        glViewport(10, 20, W - 30, H - 40);
        GLint stackBefore = 0;
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &stackBefore);
        GLdouble modelviewBefore[16], projectionBefore[16];  // as GL keeps them
        glGetDoublev(GL_MODELVIEW_MATRIX, modelviewBefore);
        glGetDoublev(GL_PROJECTION_MATRIX, projectionBefore);

        ASSERT_EQ(arVrmlRender(slot), 0);

        GLdouble modelview[16], projection[16];
        GLint viewport[4], stack = 0, envMode = 0, matrixMode = 0;
        glGetDoublev(GL_MODELVIEW_MATRIX, modelview);
        glGetDoublev(GL_PROJECTION_MATRIX, projection);
        glGetIntegerv(GL_VIEWPORT, viewport);
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &stack);
        glGetIntegerv(GL_MATRIX_MODE, &matrixMode);
        glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &envMode);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(modelview[i], modelviewBefore[i]) << i;
            EXPECT_EQ(projection[i], projectionBefore[i]) << i;
        }
        EXPECT_EQ(stack, stackBefore);
        EXPECT_EQ(matrixMode, GL_MODELVIEW);
        EXPECT_EQ(viewport[0], 10);
        EXPECT_EQ(viewport[3], H - 40);
        EXPECT_FALSE(glIsEnabled(GL_BLEND));
        EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
        EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
        EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
        EXPECT_EQ(envMode, GL_REPLACE);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    glViewport(0, 0, W, H);
}

TEST_F(Render, AnimationFollowsTheClock)
{
    const int slot = load("moving.dat", fixture("moving.wrl").c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
    const Camera camera = makeCamera(0, 0, 0, 400);
    const Placement none{{0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1}};
    const double epoch = nextEpoch();
    // Cycle of 4 s from x = -30 to 30: a quarter and three quarters in.
    for (double offset : {1.0, 3.0}) {
        SCOPED_TRACE(offset);
        advanceTo(epoch + offset - 0.5);
        advanceTo(epoch + offset);
        picture(0.0f, 0.0f, 0.0f);
        drawOverlay(slot, camera);
        const double centre[3] = {-30.0 + 60.0 * offset / 4.0, 0, 0};
        expectBox(read().find(isRed), projectCube(camera, none, centre, 10.0));
    }
}

TEST_F(Render, OurWorldAnimates)
{
    const int slot = arVrmlLoad(QUORVIX_SOURCE_DIR "/Data/tolv.dat");
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(arVrmlGetViewer(slot)->browser().worldLoaded());
    const Camera camera = makeCamera(50, 0, 40, 350);
    const double epoch = nextEpoch();
    auto frameAt = [&](double t) {
        advanceTo(t);
        picture(0.5f, 0.5f, 0.5f);
        drawOverlay(slot, camera);
        return read().rgba;
    };
    frameAt(epoch);
    const std::vector<unsigned char> first = frameAt(epoch + 0.1);
    EXPECT_EQ(frameAt(epoch + 0.1), first) << "same time, same picture";
    EXPECT_NE(frameAt(epoch + 1.1), first) << "a second later the world has moved";
}

// LOD switches by the distance from the caller's camera, not from a default one.
TEST_F(Render, WorldNodesSeeTheCallersCamera)
{
    const int slot = load("lod.dat", fixture("lod.wrl").c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
    for (double distance : {200.0, 450.0}) {
        SCOPED_TRACE(distance);
        picture(0.0f, 0.0f, 0.0f);
        drawOverlay(slot, makeCamera(30, 0, 0, distance));
        const Pixels px = read();
        EXPECT_EQ(px.find(isRed).count > 0, distance < 300.0);
        EXPECT_EQ(px.find(isGreen).count > 0, distance > 300.0);
    }
}

// Worlds written by others: each loads and draws without a crash, or its load
// fails with a message on standard error and the slot draws an empty world.
TEST_F(Render, SharedWorldsLoadAndDrawOrSayWhyNot)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::path(QUORVIX_SHARED_DIR) / "worlds";
    if (!fs::is_directory(root)) GTEST_SKIP() << root << " is absent";
    std::vector<std::string> worlds;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        auto endsWith = [&](const std::string& tail) {
            return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (entry.is_regular_file() && (endsWith(".wrl") || endsWith(".wrl.gz"))) worlds.push_back(entry.path().string());
    }
    std::sort(worlds.begin(), worlds.end());
    ASSERT_FALSE(worlds.empty());

    // The description names each world through a link to the worlds' root, so
    // URLs that climb out of a world's folder still resolve.
    const std::string link = scratchDir() + "/shared-worlds";
    std::remove(link.c_str());
    ASSERT_EQ(symlink(root.c_str(), link.c_str()), 0);
    const Camera camera = makeCamera(40, 0, 20, 400);
    int loaded = 0;
    for (const std::string& world : worlds) {
        SCOPED_TRACE(world);
        ::testing::internal::CaptureStderr();
        const std::string name = "shared-worlds/" + fs::relative(world, root).string();
        const int slot = arVrmlLoad(
            writeFile(scratchDir() + "/shared.dat", name + "\n0 0 0\n90 1 0 0\n10 10 10\n").c_str());
        const double epoch = nextEpoch();
        for (double t : {0.0, 0.7}) {
            advanceTo(epoch + t);
            picture(0.3f, 0.3f, 0.3f);
            if (slot >= 0) drawOverlay(slot, camera);
        }
        const std::string messages = ::testing::internal::GetCapturedStderr();
        ASSERT_GE(slot, 0);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        if (arVrmlGetViewer(slot)->browser().worldLoaded()) {
            ++loaded;
        } else {
            EXPECT_NE(messages.find("cannot be read"), std::string::npos) << messages;
        }
        arVrmlRelease(slot);
    }
    EXPECT_GT(loaded, int(worlds.size()) / 2);
}

}  // namespace
