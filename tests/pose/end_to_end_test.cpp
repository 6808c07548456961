// Synthesised frames through detection and pose: the estimated transform of
// an 80 mm marker at 30-60 cm against the pose it was drawn with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "pattern/table.h"
#include "pose/pose.h"
#include "pose_fixture.h"
#include "synth/synth.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr double kMarkerWidth = 80.0;
constexpr double kDeg = M_PI / 180.0;

struct ViewCase {
    double rotX, rotY, rotZ;  // degrees
    double tx, ty, tz;        // mm
};

// Oblique and square-on views, every in-plane quarter, 30-60 cm.
const ViewCase kViews[] = {
    {0, 0, 0, 0, 0, 300},         {25, 0, 0, 20, -10, 350},     {-30, 20, 90, -40, 20, 400},
    {15, -35, 180, 30, 30, 450},  {40, 10, 270, -20, -30, 500}, {-20, -25, 45, 60, -20, 550},
    {35, 30, -120, -50, 40, 600}, {10, 45, 200, 0, 0, 450},     {-45, 0, 10, 10, 50, 380},
};

class PoseEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = arCurrentCamera;
        savedW_ = arFrameWidth;
        savedH_ = arFrameHeight;
        ASSERT_EQ(arSynthDefaultCamera(kWidth, kHeight, &camera_), 0);
        arCameraInstall(&camera_);
        picture_ = arSynthPictureLoadPng("Data/marker/tolv-picture.png");
        // The viewer's own pattern, when present, must identify the drawn
        // marker in the right direction; without it the direction comes from
        // the truth.
        FILE* f = std::fopen("Data/patt.tolv", "r");
        if (f) {
            std::fclose(f);
            patternId_ = arPatternLoad("Data/patt.tolv");
        }
        frame_.assign(kWidth * kHeight * 4, 0);
    }
    void TearDown() override
    {
        if (patternId_ >= 0) arPatternFree(patternId_);
        arSynthPictureFree(picture_);
        arCurrentCamera = saved_;
        arFrameWidth = savedW_;
        arFrameHeight = savedH_;
    }

    struct Measure {
        bool found = false;
        double error = -1;
        double mm = 0, deg = 0;
        double depthMm = 0, sideMm = 0;  // along and across the line of sight
        double cornerPx = 0;             // worst detected corner against the truth
        int direction = -1, trueDirection = -1;
    };

    Measure run(const ViewCase& v, const arSynthOptions& options)
    {
        Measure out;
        arSynthMarker mk{};
        mk.picture = picture_;
        mk.width = kMarkerWidth;
        mk.margin = 20;
        arSynthMakePose(v.rotX * kDeg, v.rotY * kDeg, v.rotZ * kDeg, v.tx, v.ty, v.tz, mk.pose);
        arSynthTruth truth;
        if (arSynthRender(frame_.data(), kWidth, kHeight, &camera_, &mk, 1, &options, &truth) != 0)
            return out;
        // A steady view: repeat detection until markers held from earlier
        // views have aged out of the history.
        arMarker* markers = nullptr;
        int count = 0;
        for (int i = 0; i < 3; i++)
            if (arMarkerDetect(frame_.data(), 100, &markers, &count) != 0) return out;
        // The marker: the candidate nearest the true centre.
        double cx = 0, cy = 0;
        for (auto& p : truth.observed) {
            cx += p[0] / 4;
            cy += p[1] / 4;
        }
        const arMarker* chosen = nullptr;
        double nearest = 20;  // pixels
        for (int i = 0; i < count; i++) {
            double d = std::hypot(markers[i].centre[0] - cx, markers[i].centre[1] - cy);
            if (d < nearest) {
                nearest = d;
                chosen = &markers[i];
            }
        }
        if (!chosen) return out;
        arMarker m = *chosen;
        out.trueDirection = arSynthTrueDirection(m.corners, &truth);
        if (patternId_ >= 0 && m.patternId == patternId_)
            out.direction = m.direction;
        else if (patternId_ < 0)
            m.direction = out.direction = out.trueDirection;
        else
            return out;  // pattern loaded but not recognised
        m.direction = out.direction;

        double T[3][4];
        const double centre[2] = {0, 0};
        out.error = arPoseFromMarker(&m, centre, kMarkerWidth, T);
        if (out.error < 0) return out;
        out.found = true;
        for (int k = 0; k < 4; k++) {
            const double* c = m.corners[(k + 4 - m.direction) % 4];
            out.cornerPx = std::max(out.cornerPx,
                                    std::hypot(c[0] - truth.ideal[k][0], c[1] - truth.ideal[k][1]));
        }
        double sight[3], diff[3], len = 0, along = 0;
        for (int i = 0; i < 3; i++) {
            sight[i] = truth.pose[i][3];
            diff[i] = T[i][3] - truth.pose[i][3];
            len += sight[i] * sight[i];
        }
        len = std::sqrt(len);
        for (int i = 0; i < 3; i++) along += diff[i] * sight[i] / len;
        out.mm = posefix::translationGap(T, truth.pose);
        out.depthMm = along;
        out.sideMm = std::sqrt(std::max(0.0, out.mm * out.mm - along * along));
        out.deg = posefix::rotationGap(T, truth.pose) / kDeg;
        return out;
    }

    arCameraParam camera_{}, saved_{};
    int32_t savedW_ = 0, savedH_ = 0;
    arSynthPicture* picture_ = nullptr;
    int patternId_ = -1;
    std::vector<uint8_t> frame_;
};

// Clean frames, then frames with blur and sensor noise. The figures are
// printed so that the measured accuracy can be read off the test log.
TEST_F(PoseEndToEnd, RenderedMarkerGivesTheTrueTransform)
{
    arSynthOptions clean;
    arSynthDefaultOptions(&clean);
    arSynthOptions rough = clean;
    rough.blurSigma = 0.8;
    rough.noiseSigma = 3.0;
    rough.seed = 7;
    struct {
        const char* name;
        const arSynthOptions* options;
    } sets[] = {{"clean", &clean}, {"blur 0.8 px, noise 3", &rough}};

    for (const auto& set : sets) {
        double worstSide = 0, worstDepth = 0, worstDeg = 0;
        for (const auto& v : kViews) {
            SCOPED_TRACE(testing::Message() << set.name << ": view at " << v.tz << " mm, tilt "
                                            << v.rotX << "/" << v.rotY << ", turn " << v.rotZ);
            Measure m = run(v, *set.options);
            ASSERT_TRUE(m.found) << "marker not detected or no estimate";
            EXPECT_EQ(m.direction, m.trueDirection);
            // Across the line of sight the marker sits within 1 mm. Depth
            // follows the detected square's size: its corners lie up to about
            // a pixel inside the drawn edge, which reads as 1-2 % farther.
            EXPECT_LT(m.sideMm, 1.0);
            EXPECT_LT(std::fabs(m.depthMm), 0.03 * v.tz);
            EXPECT_LT(m.deg, 1.5);
            EXPECT_LT(m.error, 1.0);
            std::printf(
                "  %-20s z %4.0f tilt %4.0f/%4.0f: %6.3f mm (depth %+6.3f, across %.3f), "
                "%.3f deg, error %.4f px^2, corners off by %.2f px\n",
                set.name, v.tz, v.rotX, v.rotY, m.mm, m.depthMm, m.sideMm, m.deg, m.error,
                m.cornerPx);
            worstSide = std::max(worstSide, m.sideMm);
            worstDepth = std::max(worstDepth, std::fabs(m.depthMm) / v.tz);
            worstDeg = std::max(worstDeg, m.deg);
        }
        std::printf(
            "%s: worst %.3f mm across, %.2f %% of distance in depth, %.3f deg%s\n", set.name,
            worstSide, 100 * worstDepth, worstDeg,
            patternId_ >= 0 ? " (direction from Data/patt.tolv)" : " (direction from the truth)");
    }
}

}  // namespace
