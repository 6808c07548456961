// Camera records from files of unknown origin: usable ones pass, each kind of
// damage is refused with its own reason.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "camera/check.h"

namespace {

// Each case damages a copy of one readable record in a single way, so the first check that refuses
// it must be the one named in the expected text. The texts are compared in full, which also fixes
// how the offending values are printed.
TEST(CameraCheck, RefusesRecordsDetectionAndPoseCannotUse)
{
    arCameraParam good;
    // The path is relative, so the test has to run from the directory that holds Data. Without
    // this record no case means anything, hence the hard stop.
    ASSERT_EQ(arCameraRead("Data/camera_para.dat", 1, &good), 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The two oversized frames separate two limits: 65536x32768 keeps both sides within 65536 but
    // has 2^31 pixels, while 65537x1 has few pixels and one side too long.
    struct Case {
        const char* name;
        std::function<void(arCameraParam&)> damage;
        const char* reason;  // null: usable
    } cases[] = {
        {"shipped", [](arCameraParam&) {}, nullptr},
        {"skewed but regular", [](arCameraParam& c) { c.matrix[0][1] = 3.0; }, nullptr},
        {"zero width", [](arCameraParam& c) { c.width = 0; }, "frame size 0x480 is not positive"},
        {"negative height", [](arCameraParam& c) { c.height = -480; },
         "frame size 640x-480 is not positive"},
        {"NaN in the matrix", [&](arCameraParam& c) { c.matrix[1][2] = nan; },
         "camera matrix value [1][2] is not a finite number"},
        {"infinite distortion", [&](arCameraParam& c) { c.distortion[2] = inf; },
         "distortion value 2 is not a finite number"},
        {"zero scale factor", [](arCameraParam& c) { c.distortion[3] = 0.0; },
         "distortion scale factor 0 is not positive"},
        {"all-zero matrix",
         [](arCameraParam& c) {
             // Keeps the frame size and a scale factor of 1, so the record passes those checks and
             // only the matrix is left to refuse.
             c = arCameraParam{c.width, c.height, {}, {0, 0, 0, 1}};
         },
         "camera matrix cannot be decomposed (its left 3x3 part is singular)"},
        {"repeated row",
         [](arCameraParam& c) {
             // Two equal rows make the determinant of the left 3x3 part zero although every value
             // is finite.
             for (int j = 0; j < 4; j++) c.matrix[1][j] = c.matrix[0][j];
         },
         "camera matrix cannot be decomposed (its left 3x3 part is singular)"},
        // Values no real camera has, beside the limits of ones a lens may have.
        {"2^31 pixels", [](arCameraParam& c) { c.width = 65536, c.height = 32768; },
         "frame size 65536x32768 is larger than any camera's (at most 65536 a side, 268435456 pixels)"},
        {"wider than 65536", [](arCameraParam& c) { c.width = 65537, c.height = 1; },
         "frame size 65537x1 is larger than any camera's (at most 65536 a side, 268435456 pixels)"},
        {"centre off the frame's side", [](arCameraParam& c) { c.distortion[0] = -600.0; },
         nullptr},
        {"centre at 1e300", [](arCameraParam& c) { c.distortion[1] = 1e300; },
         "distortion centre (319.2, 1e+300) lies far outside the 640x480 frame"},
        {"scale 1000", [](arCameraParam& c) { c.distortion[3] = 1000.0; },
         "distortion scale factor 1000 is outside 0.01..100"},
        {"strong barrel", [](arCameraParam& c) { c.distortion[2] = 300.0; }, nullptr},
        {"factor 1e12", [](arCameraParam& c) { c.distortion[2] = 1e12; },
         "distortion factor 1e+12 moves the frame's corners by their whole distance from the centre or more (no lens does)"},
        {"factor -1e12", [](arCameraParam& c) { c.distortion[2] = -1e12; },
         "distortion factor -1e+12 moves the frame's corners by their whole distance from the centre or more (no lens does)"},
    };
    for (const Case& c : cases) {
        arCameraParam record = good;
        c.damage(record);
        // The preset text shows up in the comparison if a refusal writes no reason.
        char reason[160] = "untouched";
        const int status = arCameraCheck(&record, reason, sizeof reason);
        if (c.reason == nullptr) {
            EXPECT_EQ(status, 0) << c.name << ": " << reason;
        } else {
            EXPECT_EQ(status, -1) << c.name;
            EXPECT_STREQ(reason, c.reason) << c.name;
        }
    }
    // A caller that wants only the status may pass no buffer at all.
    arCameraParam zero{};
    EXPECT_EQ(arCameraCheck(&zero, nullptr, 0), -1);
}

}  // namespace
