// The shipped pattern file identifies our rendered marker, with the direction
// that pairs the picture's top-left corner with model corner 0.
#include <cmath>
#include <vector>

#include "detect/detect.h"
#include "pattern_fixture.h"
#include "synth/synth.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct View {
    const char* name;
    double rotX, rotY, tx, ty, tz;  // pose (radians, mm); the in-plane turn is added per case
    double blur, noise;
    double minConfidence;
};

class ShippedPattern : public testing::Test {
protected:
    void SetUp() override
    {
        clearPatternTable();
        ASSERT_EQ(arCameraRead(QUORVIX_SOURCE_DIR "/Data/camera_para.dat", 1, &camera), 0);
        ASSERT_EQ(arCameraInstall(&camera), 0);
        picture = arSynthPictureLoadPng(QUORVIX_SOURCE_DIR "/Data/marker/tolv-picture.png");
        ASSERT_NE(picture, nullptr);
        id = arPatternLoad(QUORVIX_SOURCE_DIR "/Data/patt.tolv");
        ASSERT_EQ(id, 0);
    }
    void TearDown() override
    {
        arSynthPictureFree(picture);
        clearPatternTable();
    }

    // Renders the view turned by quarter turns in the marker plane, detects it
    // and checks id, confidence and the corner pairing; returns the direction.
    int identify(const View& view, int turn)
    {
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.blurSigma = view.blur;
        options.noiseSigma = view.noise;
        options.seed = 11u + turn;
        arSynthMarker marker = {};
        marker.picture = picture;
        marker.width = 80.0;
        marker.margin = 20.0;
        arSynthMakePose(view.rotX, view.rotY, turn * kPi / 2, view.tx, view.ty, view.tz,
                        marker.pose);
        arSynthTruth truth;
        std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
        EXPECT_EQ(arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1,
                                &options, &truth),
                  0);
        EXPECT_EQ(truth.inside, 1);

        arMarker* markers = nullptr;
        int count = 0;
        EXPECT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        EXPECT_EQ(count, 1);
        if (count != 1) return -1;
        const arMarker& m = markers[0];
        EXPECT_EQ(m.patternId, id);
        EXPECT_GE(m.confidence, view.minConfidence);
        // Model corner 0 goes with detected corner (4 - direction) % 4.
        if (m.direction < 0 || m.direction > 3) return -1;
        const double* paired = m.corners[(4 - m.direction) % 4];
        EXPECT_NEAR(paired[0], truth.ideal[0][0], 2.0);
        EXPECT_NEAR(paired[1], truth.ideal[0][1], 2.0);
        return m.direction;
    }

    arCameraParam camera;
    arSynthPicture* picture = nullptr;
    int id = -1;
};

TEST_F(ShippedPattern, IdentifiesEveryQuarterTurnWithItsDirection)
{
    const View views[] = {
        {"straight on, 45 cm", 0.0, 0.0, 0.0, 0.0, 450.0, 0.0, 0.0, 0.9},
        {"blur and noise, 55 cm", 0.1, -0.1, 30.0, -20.0, 550.0, 0.8, 4.0, 0.8},
        {"oblique, 50 cm", 0.6, -0.45, -40.0, 25.0, 500.0, 0.0, 0.0, 0.8},
        {"oblique with blur and noise", -0.5, 0.5, 20.0, 30.0, 450.0, 0.7, 3.0, 0.75},
    };
    for (const View& view : views) {
        SCOPED_TRACE(view.name);
        int directions[4];
        for (int turn = 0; turn < 4; turn++) {
            SCOPED_TRACE(turn);
            directions[turn] = identify(view, turn);
        }
        // One quarter turn of the marker moves the direction by one, always the same way.
        const int step = (directions[1] - directions[0] + 4) % 4;
        EXPECT_TRUE(step == 1 || step == 3) << step;
        for (int turn = 0; turn < 4; turn++)
            EXPECT_EQ(directions[turn], (directions[0] + step * turn) % 4) << turn;
    }
}

}  // namespace
