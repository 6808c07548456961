// GL projection from the camera matrix, transform to modelview, line positions.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>

#include "camera/distortion.h"
#include "display/image.h"
#include "display/lines.h"
#include "display/projection.h"
#include "display/screen.h"
#include "tests/display/gl_harness.h"

namespace {

TEST(Projection, FromIntrinsicMatrixAndItsMultiples)
{
    // The principal point (150, 130) is off the frame centre (160, 120), so neither offset term
    // vanishes: 2 * 150 / 320 - 1 = -0.0625 and 2 * 130 / 240 - 1 is about 0.083.
    const double fx = 400, fy = 380, cx = 150, cy = 130, w = 320, h = 240;
    const double near = 50, far = 5000;
    // Entries run column by column, as OpenGL stores matrices. The 1 at index 11 copies z into the
    // clip w, so points at positive z are in front of the camera.
    const double expected[16] = {2 * fx / w,
                                 0,
                                 0,
                                 0,
                                 0,
                                 2 * fy / h,
                                 0,
                                 0,
                                 2 * cx / w - 1,
                                 2 * cy / h - 1,
                                 (far + near) / (far - near),
                                 1,
                                 0,
                                 0,
                                 -2 * far * near / (far - near),
                                 0};
    // K [I | 0], a positive multiple, and the negation of K [I | t] (bottom-right not zero).
    const double tz = 600;
    struct Case {
        const char* name;
        double scale;
        double tz;
    } cases[] = {{"plain", 1.0, 0.0}, {"scaled", 3.5, 0.0}, {"negated", -1.0, tz}};
    for (const Case& c : cases) {
        double p[3][4] = {{fx, 0, cx, 0}, {0, fy, cy, 0}, {0, 0, 1, 0}};
        for (int i = 0; i < 3; i++) {
            p[i][3] = p[i][2] * c.tz;  // K [I | (0, 0, tz)]
            for (int j = 0; j < 4; j++) p[i][j] *= c.scale;
        }
        double out[16];
        arScreenProjectionFromMatrix(p, 320, 240, near, far, out);
        double want[16];
        // Scale and sign must cancel out, so every case starts from the same base and only tz
        // changes it: with tz = 600, want[15] becomes 600 and want[12] becomes -0.0625 * 600 =
        // -37.5.
        for (int i = 0; i < 16; i++) want[i] = expected[i];
        // A translation along z moves through columns 2 into column 3.
        for (int i = 0; i < 4; i++) want[12 + i] += want[8 + i] * c.tz;
        for (int i = 0; i < 16; i++) EXPECT_NEAR(out[i], want[i], 1e-9) << c.name << " entry " << i;
    }

    double centred[3][4] = {{fx, 0, w / 2, 0}, {0, fy, h / 2, 0}, {0, 0, 1, 0}};
    double out[16];
    arScreenProjectionFromMatrix(centred, 320, 240, near, far, out);
    EXPECT_NEAR(out[8], 0.0, 1e-12);
    EXPECT_NEAR(out[9], 0.0, 1e-12);
}

TEST(Projection, TransformToGlMatrixMapsPointsLikeTheTransform)
{
    // The rotation makes t[0][1] and t[1][0] differ in sign, so a transposed result would map the
    // point elsewhere.
    const double c = std::cos(0.7), s = std::sin(0.7);
    const double t[3][4] = {{c, -s, 0, 12}, {s, c, 0, -7}, {0, 0, 1, 250}};
    double m[16];
    arTransformToGlMatrix(t, m);
    const double p[4] = {3, -5, 9, 1};
    for (int i = 0; i < 4; i++) {
        double gl = 0;
        for (int j = 0; j < 4; j++) gl += m[i + 4 * j] * p[j];
        const double want =
            i < 3 ? t[i][0] * p[0] + t[i][1] * p[1] + t[i][2] * p[2] + t[i][3] : 1.0;
        EXPECT_DOUBLE_EQ(gl, want) << "row " << i;
    }
    // The sum for row 3 could also reach 1 through terms that cancel, so its first three entries
    // are checked one by one.
    EXPECT_EQ(m[3], 0.0);
    EXPECT_EQ(m[7], 0.0);
    EXPECT_EQ(m[11], 0.0);
}

// Window positions of one drawn segment, read back in feedback mode.
void lineVertices(double x1, double y1, double x2, double y2, int column, int row, float out[4])
{
    // A GL_2D line takes five values, a token and then x and y of each end, so 16 are enough. The
    // buffer must be registered before feedback mode is entered.
    GLfloat buffer[16] = {};
    glFeedbackBuffer(16, GL_2D, buffer);
    glRenderMode(GL_FEEDBACK);
    arScreenDrawLine(x1, y1, x2, y2, column, row);
    // Leaving feedback mode returns the number of values written: 0 if the line was clipped away,
    // negative if the buffer overflowed.
    ASSERT_GT(glRenderMode(GL_RENDER), 0);
    ASSERT_TRUE(buffer[0] == GL_LINE_TOKEN || buffer[0] == GL_LINE_RESET_TOKEN) << buffer[0];
    for (int i = 0; i < 4; i++) out[i] = buffer[1 + i];
}

TEST(Lines, LandOnThePictureInBothDrawModes)
{
    arCameraParam camera = testCamera(640, 480);
    openScreen(camera, 1.0);
    arScreenMode2D();
    float v[4];
    // Without distortion both modes must agree. Window y counts upwards, so image row 20 lands at
    // 479 - 20 = 459.
    for (int mode : {1, 0}) {
        arScreenDrawMode = mode;
        lineVertices(10, 20, 100, 200, 0, 0, v);
        EXPECT_FLOAT_EQ(v[0], 10);
        EXPECT_FLOAT_EQ(v[1], 459);
        EXPECT_FLOAT_EQ(v[2], 100);
        EXPECT_FLOAT_EQ(v[3], 279);
    }
    // The draw mode is a global that outlives the test, so it is put back for the ones that
    // follow.
    arScreenDrawMode = 1;

    // Sub-view of a zoomed grid: half the zoom, offset to the view.
    openScreen(testCamera(320, 240), 2.0, 0, 2, 1, 0);
    arScreenMode2D();
    // Column 2 starts at x = 320 and the single grid row at y = 0, giving 320 + 10 = 330 and 239 -
    // 20 = 219.
    lineVertices(10, 20, 10, 20, 2, 1, v);
    EXPECT_FLOAT_EQ(v[0], 330);
    EXPECT_FLOAT_EQ(v[1], 219);
}

TEST(Lines, PixelCopyModeFollowsTheLens)
{
    arCameraParam camera = testCamera(640, 480);
    camera.distortion[2] = 200.0;
    openScreen(camera, 1.0);
    arScreenMode2D();
    double ox, oy;
    arCameraIdealToObserved(camera.distortion, 10, 20, &ox, &oy);
    ASSERT_GT(std::hypot(ox - 10, oy - 20), 5.0);
    float v[4];
    arScreenDrawMode = 0;
    // The second end is the distortion centre, which the lens leaves in place, so only the first
    // end moves.
    lineVertices(10, 20, 320, 240, 0, 0, v);
    arScreenDrawMode = 1;
    EXPECT_NEAR(v[0], ox, 1e-3);
    EXPECT_NEAR(v[1], 479 - oy, 1e-3);
    EXPECT_NEAR(v[2], 320, 1e-3);
    EXPECT_NEAR(v[3], 239, 1e-3);
}

}  // namespace
