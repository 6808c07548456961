// The precise mode's second threshold on dark frames.
#include <algorithm>

#include "detect/lighting.h"
#include "precise_fixture.h"

namespace precise_test {
namespace {

TEST_F(Precise, DarkFramesGetASecondThresholdFromTheirLight)
{
    double pose[3][4];
    arSynthMakePose(20 * kDeg, 10 * kDeg, 0.5, 10, -10, 500, pose);
    arSynthTruth truth;
    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
    arSynthMarker marker = {picture, 80.0, 20.0, {}};
    std::copy(&pose[0][0], &pose[0][0] + 12, &marker.pose[0][0]);
    arSynthOptions options;
    arSynthDefaultOptions(&options);
    options.lightGain = 0.38;  // paper at about 89: darker than the threshold of 100
    options.noiseSigma = 3.0;
    ASSERT_EQ(arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1,
                            &options, &truth),
              0);
    const int light = arLightThreshold(frame.data(), camera.width, camera.height);
    EXPECT_GT(light, 25);
    EXPECT_LT(light, 60);

    arMarker* markers;
    int count;
    setPrecise(0);
    ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
    EXPECT_EQ(markerAt(markers, count, truth), nullptr);

    setPrecise(1);
    for (int withHistory = 0; withHistory < 2; withHistory++) {
        ASSERT_EQ(withHistory ? arMarkerDetect(frame.data(), 100, &markers, &count)
                              : arMarkerDetectPlain(frame.data(), 100, &markers, &count),
                  0);
        const arMarker* m = markerAt(markers, count, truth);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->patternId, patternId);
        double mean, worst;
        cornerError(*m, truth, &mean, &worst);
        EXPECT_LT(mean, 0.12);
    }

    // Switched off, the precise mode keeps to the caller's threshold.
    arSettings s;
    arSettingsGet(&s);
    s.preciseRetry = 0;
    ASSERT_EQ(arSettingsSet(&s), 0);
    ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
    EXPECT_EQ(markerAt(markers, count, truth), nullptr);

    EXPECT_EQ(arLightThreshold(nullptr, 640, 480), -1);
    EXPECT_EQ(arLightThreshold(frame.data(), 0, 480), -1);
}

// A shadow over half the frame: the lit half keeps the frame's light high,
// so only a threshold that follows the light finds the marker in the shadow.
// Four shadow depths, the third with its edge a few pixels beside the lit
// marker; in the deepest the marker's paper lies below 60 % of the frame's own
// threshold, and only the retry per block finds it.
TEST_F(Precise, AMarkerInAShadowBesideALitOneIsFound)
{
    struct Case {
        double shadow;  // light gain in the shadow
        double edge;    // shadow edge, x in pixels
    };
    const Case cases[] = {{0.38, 320}, {0.3, 320}, {0.35, 200}, {0.2, 320}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shadow " << c.shadow << " from x " << c.edge);
        arSynthMarker markers[2] = {{picture, 80.0, 20.0, {}}, {picture, 80.0, 20.0, {}}};
        arSynthMakePose(15 * kDeg, -10 * kDeg, 0.3, -130, 0, 450, markers[0].pose);
        arSynthMakePose(-10 * kDeg, 20 * kDeg, 2.0, 130, 20, 450, markers[1].pose);
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.noiseSigma = 3.0;
        options.blurSigma = 0.7;
        const size_t bytes = static_cast<size_t>(camera.width) * camera.height * 4;
        std::vector<uint8_t> lit(bytes), dark(bytes);
        arSynthTruth truths[2], unused[2];
        ASSERT_EQ(arSynthRender(lit.data(), camera.width, camera.height, &camera, markers, 2,
                                &options, truths),
                  0);
        options.lightGain = c.shadow;
        ASSERT_EQ(arSynthRender(dark.data(), camera.width, camera.height, &camera, markers, 2,
                                &options, unused),
                  0);
        const int edge = static_cast<int>(c.edge);
        for (int y = 0; y < camera.height; y++)
            std::copy(dark.begin() + (static_cast<long>(y) * camera.width + edge) * 4,
                      dark.begin() + static_cast<long>(y + 1) * camera.width * 4,
                      lit.begin() + (static_cast<long>(y) * camera.width + edge) * 4);

        arMarker* found;
        int count;
        setPrecise(0);
        ASSERT_EQ(arMarkerDetectPlain(lit.data(), 100, &found, &count), 0);
        ASSERT_NE(markerAt(found, count, truths[0]), nullptr);
        EXPECT_EQ(markerAt(found, count, truths[1]), nullptr);  // what goes wrong without the retry

        setPrecise(1);
        ASSERT_EQ(arMarkerDetectPlain(lit.data(), 100, &found, &count), 0);
        for (const arSynthTruth& truth : truths) {
            const arMarker* m = markerAt(found, count, truth);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->patternId, patternId);
            EXPECT_EQ(m->direction, arSynthTrueDirection(m->corners, &truth));
        }
        int identified = 0;
        for (int i = 0; i < count; i++) identified += found[i].patternId >= 0;
        EXPECT_EQ(identified, 2);  // and no second square of either
    }
}

// A shadow's edge across a marker whose margin, on the shadowed side, is all
// that parts its border from something dark: dimmed, that margin falls below
// both the caller's threshold and the frame's own, and the border joins the
// dark thing into one region that is no square. The border itself stays far
// darker than that margin.
TEST_F(Precise, AMarkerWhoseShadowedMarginBordersSomethingDarkIsFound)
{
    struct Case {
        double shadow;  // light gain in the shadow
        double edge;    // shadow edge, pixels left of the marker's right side
    };
    const Case cases[] = {{0.4, 8}, {0.35, 20}, {0.45, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "shadow " << c.shadow << ", edge " << c.edge << " px in");
        arSynthMarker marker = {picture, 80.0, 10.0, {}};
        arSynthMakePose(10 * kDeg, -15 * kDeg, 0.2, -40, 10, 520, marker.pose);
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.background = AR_SYNTH_BACKGROUND_PLAIN;
        options.backgroundLevel = 235;
        options.lightGain = 0.55;  // paper at about 130: the frame's own threshold near 58
        options.noiseSigma = 3.0;
        options.blurSigma = 0.8;
        std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
        arSynthTruth truth;
        ASSERT_EQ(arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1,
                                &options, &truth),
                  0);
        double right = 0, top = 1e9, bottom = 0;
        for (const auto& p : truth.observed) {
            right = std::max(right, p[0]);
            top = std::min(top, p[1]);
            bottom = std::max(bottom, p[1]);
        }
        // Something dark just beyond the margin, then the shadow over both.
        const int dark = static_cast<int>(right) + 17, shade = static_cast<int>(right - c.edge);
        for (int y = 0; y < camera.height; y++)
            for (int x = shade; x < camera.width; x++) {
                uint8_t* p = &frame[(static_cast<size_t>(y) * camera.width + x) * 4];
                const bool beyond = x >= dark && y > top - 30 && y < bottom + 30;
                for (int k = 0; k < 3; k++)
                    p[k] = static_cast<uint8_t>((beyond ? 16 : p[k]) * c.shadow);
            }

        arMarker* found;
        int count;
        setPrecise(0);
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &found, &count), 0);
        EXPECT_EQ(markerAt(found, count, truth), nullptr);  // the fault
        setPrecise(1);
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &found, &count), 0);
        const arMarker* m = markerAt(found, count, truth);
        EXPECT_NE(m, nullptr);
        if (!m) continue;
        EXPECT_EQ(m->patternId, patternId);
        EXPECT_EQ(m->direction, arSynthTrueDirection(m->corners, &truth));
    }
}

}  // namespace
}  // namespace precise_test
