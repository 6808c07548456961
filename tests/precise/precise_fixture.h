// Shared set-up of the precise-mode tests: the shipped camera, pattern and
// marker picture, frames rendered with ground truth, and the settings put
// back after each test.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "base/settings.h"
#include "pattern/table.h"
#include "synth/synth.h"

namespace precise_test {

constexpr double kPi = 3.14159265358979323846;

// A pattern file of this test process: ctest runs every test of a suite as
// its own process, at the same time, and each writes its suite's patterns.
inline std::string scratchPattern(const char* stem, int k)
{
    return testing::TempDir() + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(k) +
           ".patt";
}
constexpr double kDeg = kPi / 180.0;

class Precise : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(arCameraRead("Data/camera_para.dat", 1, &shipped), 0);
        patternId = arPatternLoad("Data/patt.tolv");
        ASSERT_GE(patternId, 0);
        picture = arSynthPictureLoadPng("Data/marker/tolv-picture.png");
        ASSERT_NE(picture, nullptr);
    }
    static void TearDownTestSuite()
    {
        arPatternFree(patternId);
        arSynthPictureFree(picture);
        picture = nullptr;
    }
    void SetUp() override
    {
        arSettingsGet(&saved);
        camera = shipped;
        arCameraInstall(&camera);
    }
    void TearDown() override { arSettingsSet(&saved); }

    static void setPrecise(int on)
    {
        // Reads the current settings first, so that writing them back changes the precise switch
        // alone.
        arSettings s;
        arSettingsGet(&s);
        s.precise = on;
        ASSERT_EQ(arSettingsSet(&s), 0);
    }
    void useCamera(const arCameraParam& c)
    {
        // Installs the member and not the argument, so a caller may pass a local that soon goes
        // out of scope.
        camera = c;
        arCameraInstall(&camera);
    }

    // Our marker (80 mm) drawn with the given pose and picture conditions.
    std::vector<uint8_t> render(const double pose[3][4], double blur, double noise, double gradient,
                                arSynthTruth* truth, const arSynthPicture* art = nullptr,
                                uint32_t seed = 1)
    {
        std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
        // A null art means our own picture. The size of 80 and the white margin of 20 are in
        // millimetres, like the pose.
        arSynthMarker marker = {art ? art : picture, 80.0, 20.0, {}};
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 4; c++) marker.pose[r][c] = pose[r][c];
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.background = background;
        options.blurSigma = blur;
        options.noiseSigma = noise;
        options.lightGradientX = gradient;
        options.lightGradientY = -gradient;
        options.seed = seed;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1,
                                &options, truth),
                  0);
        return frame;
    }

    // The marker found at the truth's place, or null.
    static const arMarker* markerAt(const arMarker* markers, int count, const arSynthTruth& truth)
    {
        double cx = 0, cy = 0;
        for (int k = 0; k < 4; k++) cx += truth.ideal[k][0] / 4, cy += truth.ideal[k][1] / 4;
        for (int i = 0; i < count; i++) {
            double mx = 0, my = 0;
            for (int k = 0; k < 4; k++)
                mx += markers[i].corners[k][0] / 4, my += markers[i].corners[k][1] / 4;
            // The first marker whose centre is within 5 pixels wins. The pointer leads into the
            // caller's array.
            if (std::hypot(mx - cx, my - cy) < 5.0) return &markers[i];
        }
        return nullptr;
    }

    // Mean and largest distance of the corners from the truth.
    static void cornerError(const arMarker& m, const arSynthTruth& truth, double* mean,
                            double* worst)
    {
        const int d = arSynthTrueDirection(m.corners, &truth);
        *mean = 0;
        *worst = 0;
        for (int k = 0; k < 4; k++) {
            // Undoes the turn d between the two corner orders: with d = 1, true corner 0 is
            // compared with detected corner 3. Adding 4 keeps the index from going negative.
            const double* c = m.corners[(k + 4 - d) % 4];
            const double e = std::hypot(c[0] - truth.ideal[k][0], c[1] - truth.ideal[k][1]);
            *mean += e / 4;
            *worst = std::max(*worst, e);
        }
    }

    // One detection without history: the marker at the truth's place is
    // named as the fixture's pattern, its corners within `mean` on average and
    // `worst` at most. *found (when given) is that marker, null when missing.
    static void expectNamedWithin(const std::vector<uint8_t>& frame, const arSynthTruth& truth,
                                  double mean, double worst, const arMarker** found = nullptr)
    {
        if (found) *found = nullptr;
        arMarker* markers;
        int count;
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        const arMarker* m = markerAt(markers, count, truth);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->patternId, patternId);
        double meanError, worstError;
        cornerError(*m, truth, &meanError, &worstError);
        EXPECT_LT(meanError, mean);
        EXPECT_LT(worstError, worst);
        if (found) *found = m;
    }

    static arCameraParam shipped;
    static int patternId;
    static arSynthPicture* picture;
    arCameraParam camera;
    arSettings saved;
    // Not static, so each test starts with clutter again whatever the one before it chose.
    int background = AR_SYNTH_BACKGROUND_CLUTTER;
};

inline arCameraParam Precise::shipped;
inline int Precise::patternId = -1;
inline arSynthPicture* Precise::picture = nullptr;

}  // namespace precise_test
