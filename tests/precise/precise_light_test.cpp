// The precise mode's second threshold on dark frames.
#include "detect/lighting.h"
#include "precise_fixture.h"

namespace precise_test {
namespace {

TEST_F(Precise, DarkFramesGetASecondThresholdFromTheirLight) {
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
    ASSERT_EQ(arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1, &options, &truth), 0);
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

}  // namespace
}  // namespace precise_test
