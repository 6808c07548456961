// The camera picture: texture grid against pixel copy, and the undistortion.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "camera/distortion.h"
#include "display/image.h"
#include "display/screen.h"
#include "tests/display/gl_harness.h"

// Texture uploads are wrapped at link time: each checks that the rows it will
// read lie inside one live allocation (only measurable under AddressSanitizer).
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QUORVIX_UPLOAD_CHECK 1
#else
#define QUORVIX_UPLOAD_CHECK 0
#endif

static int uploadOverruns = 0;

static void checkUpload(GLsizei width, GLsizei height, const void* pixels)
{
#if QUORVIX_UPLOAD_CHECK
    if (pixels == nullptr || width <= 0 || height <= 0) return;
    GLint rowLength = 0;
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
    const size_t stride = rowLength > 0 ? rowLength : width;
    const size_t bytes = ((height - 1) * stride + width) * 4;
    if (__asan_region_is_poisoned(const_cast<void*>(pixels), bytes) != nullptr) uploadOverruns++;
#else
    (void)width, (void)height, (void)pixels;
#endif
}

extern "C" {
void __real_glTexImage2D(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum,
                         const void*);
void __real_glTexSubImage2D(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum,
                            const void*);

void __wrap_glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width,
                         GLsizei height, GLint border, GLenum format, GLenum type,
                         const void* pixels)
{
    checkUpload(width, height, pixels);
    __real_glTexImage2D(target, level, internalFormat, width, height, border, format, type, pixels);
}

void __wrap_glTexSubImage2D(GLenum target, GLint level, GLint x, GLint y, GLsizei width,
                            GLsizei height, GLenum format, GLenum type, const void* pixels)
{
    checkUpload(width, height, pixels);
    __real_glTexSubImage2D(target, level, x, y, width, height, format, type, pixels);
}
}

namespace {

struct DrawCase {
    const char* name;
    int width, height;
    bool half;
};

// Every case also checks that no texture upload reads past its source: the
// textures are wider than their part of the frame.
const DrawCase kDrawCases[] = {
    {"narrow", 320, 240, false},
    {"wide", 640, 480, false},
    {"half", 320, 240, true},
};

// Pixels of the main view that differ from the frame, scaled up as shown.
int mismatches(const std::vector<uint8_t>& frame, int frameWidth, int scale, int viewW, int viewH)
{
    const std::vector<uint8_t> shown =
        readPixels(GL_BACK, 0, arScreenState.windowHeight - viewH, viewW, viewH);
    int bad = 0;
    for (int y = 0; y < viewH; y++)
        for (int x = 0; x < viewW; x++) {
            const uint8_t* f = &frame[((y / scale) * frameWidth + x / scale) * 4];
            const uint8_t* p = &shown[((viewH - 1 - y) * viewW + x) * 4];
            bad += p[0] != f[2] || p[1] != f[1] || p[2] != f[0];
        }
    return bad;
}

void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

class Draw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(Draw, TextureWithoutDistortionEqualsPixelCopyAndFrame)
{
    const DrawCase& c = GetParam();
    uploadOverruns = 0;
    openScreen(testCamera(c.width, c.height), 1.0);
    const int fw = c.half ? c.width / 2 : c.width;
    const int fh = c.half ? c.height / 2 : c.height;
    const std::vector<uint8_t> frame = noiseFrame(fw, fh);

    for (int mode : {1, 0, 1}) {  // the second texture draw replays the display list
        arScreenDrawMode = mode;
        arScreenMode2D();
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        if (c.half)
            arScreenDrawHalfImage(frame.data(), 0, 0);
        else
            arScreenDrawImage(frame.data(), 0, 0);
        EXPECT_EQ(mismatches(frame, fw, c.half ? 2 : 1, c.width, c.height), 0) << "mode " << mode;

        GLint rowLength = -1, texture = -1;
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        EXPECT_EQ(rowLength, 0);
        EXPECT_EQ(texture, 0);
        EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
        EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
    }
    arScreenDrawMode = 1;
    EXPECT_EQ(uploadOverruns, 0);
}

INSTANTIATE_TEST_SUITE_P(Display, Draw, ::testing::ValuesIn(kDrawCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Odd sizes: the half frame holds (w/2) x (h/2) pixels and nothing more may be read.
TEST(Image, OddHalfFrameStaysInsideTheFrame)
{
    openScreen(testCamera(321, 241), 1.0);
    const std::vector<uint8_t> frame = noiseFrame(160, 120);
    arScreenMode2D();
    arScreenDrawHalfImage(frame.data(), 0, 0);
    arScreenDrawImage(nullptr, 0, 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// With barrel distortion a block of the frame appears where the lens model
// puts its ideal position, over 10 pixels out from where it was captured.
TEST(Image, DistortionGridMovesPixelsToTheirIdealPositions)
{
    struct Case {
        int width, height, blockX, blockY;
    } cases[] = {
        {320, 240, 32, 24},    // narrow grid node (j 2, i 2)
        {640, 480, 64, 48},    // wide left grid node (j 2, i 2)
        {640, 480, 576, 432},  // wide right grid node (j 2, i 18)
    };
    for (const Case& c : cases) {
        // The same lens at both sizes: the frame corners stay inside the
        // range where the model can be inverted.
        arCameraParam camera = testCamera(c.width, c.height);
        camera.distortion[2] = 300.0 * (320.0 * 320.0) / (c.width * c.width);
        openScreen(camera, 1.0);

        std::vector<uint8_t> frame(static_cast<size_t>(c.width) * c.height * 4, 0);
        for (int y = c.blockY; y < c.blockY + 4; y++)
            for (int x = c.blockX; x < c.blockX + 4; x++) frame[(y * c.width + x) * 4 + 2] = 255;

        arScreenMode2D();
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        arScreenDrawImage(frame.data(), 0, 0);
        const std::vector<uint8_t> shown = readPixels(GL_BACK, 0, 0, c.width, c.height);
        double sx = 0, sy = 0;
        int n = 0;
        for (int row = 0; row < c.height; row++)
            for (int x = 0; x < c.width; x++)
                if (shown[(row * c.width + x) * 4] > 128) {
                    sx += x + 0.5;
                    sy += c.height - row - 0.5;  // window rows up -> image rows down
                    n++;
                }
        ASSERT_GT(n, 0);
        double ix, iy;
        arCameraObservedToIdeal(camera.distortion, c.blockX + 2, c.blockY + 2, &ix, &iy);
        const double moved = std::hypot(ix - (c.blockX + 2), iy - (c.blockY + 2));
        ASSERT_GT(moved, 5.0);
        EXPECT_NEAR(sx / n, ix, 0.75) << c.width << " block " << c.blockX;
        EXPECT_NEAR(sy / n, iy, 0.75) << c.width << " block " << c.blockY;
    }
}

}  // namespace
