// Window and view geometry, the first display, and the camera view.
#include <GL/freeglut.h>
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "display/screen.h"
#include "tests/display/gl_harness.h"

namespace {

// One row of settings for openScreen, followed by the state expected from them. Sub-views are half
// the zoomed frame and sit below the main view, so zoomedGrid needs a window of max(640, 2 * 320)
// by 480 + 1 * 240 = 640 x 720. The expected grids hold no more than eight sub-views: 3 x 3
// becomes 3 x 2, 2 x 5 becomes 2 x 4 and 9 x 1 becomes 8 x 1.
struct GeometryCase {
    const char* name;
    int width, height;
    double zoom;
    int fullScreen, columns, rows, hmd;
    int mainW, mainH, subW, subH, gridCols, gridRows, windowW, windowH;  // windowW 0: screen size
    std::array<int, 4> mainView;                                         // camera view (0, 0)
};

// clang-format off
const GeometryCase kGeometry[] = {
    {"plain", 640, 480, 1.0, 0, 0, 0, 0, 640, 480, 320, 240, 0, 0, 640, 480, {0, 0, 640, 480}},
    {"zoomedGrid", 320, 240, 2.0, 0, 2, 1, 0, 640, 480, 320, 240, 2, 1, 640, 720, {0, 240, 640, 480}},
    {"gridThreeByThree", 320, 240, 1.0, 0, 3, 3, 0, 320, 240, 160, 120, 3, 2, 480, 480, {0, 240, 320, 240}},
    {"gridTwoByFive", 320, 240, 1.0, 0, 2, 5, 0, 320, 240, 160, 120, 2, 4, 320, 720, {0, 480, 320, 240}},
    {"gridNineByOne", 160, 120, 1.0, 0, 9, 1, 0, 160, 120, 80, 60, 8, 1, 640, 180, {0, 60, 160, 120}},
    {"headMounted", 320, 240, 1.0, 0, 0, 0, 1, 640, 480, 160, 120, 0, 0, 640, 480, {0, 240, 320, 240}},
    {"fullScreen", 320, 240, 1.0, 1, 0, 0, 0, 320, 240, 160, 120, 0, 0, 0, 0, {0, 0, 320, 240}},
};
// clang-format on

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, WindowAndViews)
{
    const GeometryCase& c = GetParam();
    openScreen(testCamera(c.width, c.height), c.zoom, c.fullScreen, c.columns, c.rows, c.hmd);
    const arScreenStateRecord& s = arScreenState;
    EXPECT_EQ(s.mainWidth, c.mainW);
    EXPECT_EQ(s.mainHeight, c.mainH);
    EXPECT_EQ(s.subWidth, c.subW);
    EXPECT_EQ(s.subHeight, c.subH);
    EXPECT_EQ(s.columns, c.gridCols);
    EXPECT_EQ(s.rows, c.gridRows);
    // A full-screen window takes the size of whatever display the test runs on, so its 0 entries
    // are replaced by the size GLUT reports.
    const int windowW = c.windowW ? c.windowW : glutGet(GLUT_SCREEN_WIDTH);
    const int windowH = c.windowH ? c.windowH : glutGet(GLUT_SCREEN_HEIGHT);
    EXPECT_EQ(s.windowWidth, windowW);
    EXPECT_EQ(s.windowHeight, windowH);

    // The main view hangs from the window's top edge.
    std::array<int, 4> expected = c.mainView;
    // For the fixed window sizes this gives the y already in the table, such as 720 - 480 = 240
    // for zoomedGrid. The full-screen case needs it, because its y depends on the screen height.
    expected[1] = windowH - expected[3];
    arScreenCameraView(0, 0);
    std::array<int, 4> viewport;
    glGetIntegerv(GL_VIEWPORT, viewport.data());
    EXPECT_EQ(viewport, expected);

    // The camera view has just narrowed the viewport; 2D mode must widen it to the whole window
    // again.
    arScreenMode2D();
    glGetIntegerv(GL_VIEWPORT, viewport.data());
    EXPECT_EQ(viewport, (std::array<int, 4>{0, 0, windowW, windowH}));
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Display, Geometry, ::testing::ValuesIn(kGeometry),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Screen, SubViewRectangles)
{
    openScreen(testCamera(320, 240), 2.0, 0, 2, 1, 0);
    // Sub-views count from 1, while (0, 0) selects the main view. Column 2 starts at (2 - 1) *
    // 320, and the only grid row lies at the bottom of the window, under the main view.
    arScreenCameraView(2, 1);
    std::array<int, 4> viewport;
    glGetIntegerv(GL_VIEWPORT, viewport.data());
    EXPECT_EQ(viewport, (std::array<int, 4>{320, 0, 320, 240}));
    arScreenCameraView(1, 1);
    glGetIntegerv(GL_VIEWPORT, viewport.data());
    EXPECT_EQ(viewport, (std::array<int, 4>{0, 0, 320, 240}));
}

TEST(Screen, TextureSizes)
{
    // Sizes are powers of two that cover their part of the frame. A width of 640 splits into 512 +
    // 128, and 800 into 512 and a remainder of 288, rounded up to 512. At 320 the first texture
    // covers the whole width and the second shrinks to 1. The half sizes cover half the frame: 400
    // x 300 needs 512 x 512.
    struct Case {
        int width, height, tw, tw2, th, hw, hh;
    } cases[] = {
        {640, 480, 512, 128, 512, 512, 256},
        {320, 240, 512, 1, 256, 256, 128},
        {800, 600, 512, 512, 1024, 512, 512},
    };
    for (const Case& c : cases) {
        openScreen(testCamera(c.width, c.height), 1.0);
        const arScreenStateRecord& s = arScreenState;
        EXPECT_EQ((std::array<int, 5>{s.textureWidth, s.textureWidth2, s.textureHeight,
                                      s.halfTextureWidth, s.halfTextureHeight}),
                  (std::array<int, 5>{c.tw, c.tw2, c.th, c.hw, c.hh}))
            << c.width << " x " << c.height;
    }
}

TEST(Screen, FirstDisplayLeavesBothBuffersBlack)
{
    openScreen(testCamera(160, 120), 1.0);
    // Two rounds of clear and swap turn both buffers red, so black pixels later on can only come
    // from arScreenFirstDisplay. The clear colour also stays red, so a clear there that relied on
    // the current colour would show up.
    for (int i = 0; i < 2; i++) {
        glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        arScreenSwap();
    }
    ASSERT_EQ(readPixels(GL_BACK, 0, 0, 160, 120)[0], 255);

    arScreenFirstDisplay();
    for (unsigned int buffer : {GL_FRONT, GL_BACK}) {
        const std::vector<uint8_t> pixels = readPixels(buffer, 0, 0, 160, 120);
        size_t lit = 0;
        for (size_t i = 0; i < pixels.size(); i += 4)
            lit += pixels[i] || pixels[i + 1] || pixels[i + 2];
        EXPECT_EQ(lit, 0u) << (buffer == GL_FRONT ? "front" : "back");
    }
}

// A 3D point drawn through the camera view lands on the window pixel of its
// image position, counted from the top of the main view.
TEST(Screen, CameraViewPutsPointsOnTheirImagePixels)
{
    arCameraParam camera = testCamera(320, 240, 350.0);
    // A camera turned 0.3 rad about y and shifted, so the decomposition has work.
    const double c = std::cos(0.3), s = std::sin(0.3);
    const double rt[3][4] = {{c, 0, s, 10}, {0, 1, 0, -20}, {-s, 0, c, 300}};
    const double k[3][3] = {{350, 0, 150}, {0, 340, 110}, {0, 0, 1}};
    // P = K [R | t] overwrites all twelve entries from testCamera; only the frame size and the
    // distortion-free lens remain from it.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++)
            camera.matrix[i][j] = k[i][0] * rt[0][j] + k[i][1] * rt[1][j] + k[i][2] * rt[2][j];
    openScreen(camera, 1.0, 0, 0, 0, 0);

    // The .5 puts each point in the middle of a pixel, so small rounding errors cannot push it
    // into a neighbour.
    const double image[][2] = {{100.5, 50.5}, {20.5, 200.5}, {300.5, 10.5}};
    for (const auto& uv : image) {
        // Back-project the image point to camera-frame depth 500.
        const double zc = 500.0;
        // For (100.5, 50.5) this gives yc = -59.5 * 500 / 340 = -87.5 and xc = -49.5 * 500 / 350,
        // about -70.7.
        const double yc = (uv[1] - 110) * zc / 340;
        const double xc = ((uv[0] - 150) * zc) / 350;
        // Camera frame -> world: inverse of [R | t].
        const double px = xc - 10, py = yc + 20, pz = zc - 300;
        // The inverse of a rotation is its transpose, applied once the shift has been taken off.
        const double wx = c * px - s * pz, wy = py, wz = s * px + c * pz;

        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        arScreenMode3D();
        arScreenCameraView(0, 0);
        // No matrix is loaded here: the vertex is in world coordinates and relies on the transform
        // that arScreenCameraView set up.
        glMatrixMode(GL_MODELVIEW);
        glColor3f(1, 1, 1);
        glPointSize(1);
        glBegin(GL_POINTS);
        glVertex3d(wx, wy, wz);
        glEnd();
        const std::vector<uint8_t> pixels = readPixels(GL_BACK, 0, 0, 320, 240);
        int found = -1, hits = 0;
        for (int i = 0; i < 320 * 240; i++)
            if (pixels[i * 4]) {
                found = i;
                hits++;
            }
        // Exactly one lit pixel is required, since found keeps just the last hit.
        ASSERT_EQ(hits, 1) << uv[0] << ", " << uv[1];
        EXPECT_EQ(found % 320, static_cast<int>(uv[0]));
        // Rows are read from the bottom up, so image y = 50.5 is expected in row 188, which is 239
        // - 50.5 cut to an integer.
        EXPECT_EQ(found / 320, static_cast<int>(239 - uv[1]));
    }
}

}  // namespace

namespace {

// Head-mounted mode: even rows of the main view (from its bottom) belong to
// the left eye (stencil 1), odd rows to the right eye (stencil 2), and the
// eye selection restricts drawing to them.
TEST(Screen, HeadMountedRowsInterleaveTheEyes)
{
    // Head-mounted mode doubles the 320 x 240 frame, hence the 640 x 480 main view read below.
    openScreen(testCamera(320, 240), 1.0, 0, 0, 0, 1);
    arScreenMode2D();
    arScreenStencilInterleave();
    std::vector<uint8_t> stencil(640 * 480);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 640, 480, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, stencil.data());
    int wrong = 0;
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++) wrong += stencil[y * 640 + x] != (y % 2 == 0 ? 1 : 2);
    EXPECT_EQ(wrong, 0);

    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    arScreenMode2DRight();
    glColor3f(1, 1, 1);
    // The rectangle covers both eyes' rows, so any row left black was masked by the eye selection.
    glRectf(0, 0, 640, 480);
    arScreenMode2D();
    const std::vector<uint8_t> pixels = readPixels(GL_BACK, 100, 0, 1, 4);
    // Four pixels of one column, bottom row first, at four bytes each: indices 0, 4, 8 and 12 are
    // the red values of rows 0 to 3, and only odd rows may be lit.
    EXPECT_EQ((std::array<int, 4>{pixels[0], pixels[4], pixels[8], pixels[12]}),
              (std::array<int, 4>{0, 255, 0, 255}));
}

}  // namespace
