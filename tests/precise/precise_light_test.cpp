// The precise mode's second threshold on dark frames.
#include <algorithm>
#include <random>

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

// A soft shadow's edge falling on the sharp frame, then the lens blur and noise.
void shadeAndBlur(std::vector<uint8_t>& frame, int width, int height, const double at[2],
                  double angle, double soft, double depth, double blur, double noise)
{
    const double a = std::cos(angle), b = std::sin(angle);
    std::vector<float> v(frame.size()), t(frame.size());
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const double d = ((x - at[0]) * a + (y - at[1]) * b) / soft;
            const double light = 1 - depth * 0.5 * (1 + std::tanh(d));
            for (int k = 0; k < 3; k++)
                v[(y * width + x) * 4 + k] = frame[(y * width + x) * 4 + k] * light;
        }
    const int half = static_cast<int>(std::ceil(3 * blur));
    std::vector<double> kernel(2 * half + 1);
    double sum = 0;
    for (int i = -half; i <= half; i++)
        sum += kernel[i + half] = std::exp(-0.5 * i * i / (blur * blur));
    for (int pass = 0; pass < 2; pass++) {
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                for (int k = 0; k < 3; k++) {
                    double s = 0;
                    for (int i = -half; i <= half; i++) {
                        const int xx = pass ? x : std::clamp(x + i, 0, width - 1);
                        const int yy = pass ? std::clamp(y + i, 0, height - 1) : y;
                        s += kernel[i + half] * v[(yy * width + xx) * 4 + k];
                    }
                    t[(y * width + x) * 4 + k] = static_cast<float>(s / sum);
                }
        v.swap(t);
    }
    std::mt19937 r(7);
    std::normal_distribution<double> grain(0, noise);
    for (size_t i = 0; i < frame.size(); i++)
        if (i % 4 != 3)
            frame[i] = static_cast<uint8_t>(std::clamp(v[i] + grain(r), 0.0, 255.0) + 0.5);
}

// A sharp shadow's edge across a small marker bends the dark region's
// contour, and the sides fitted to it, by a few degrees where it crosses
// them: the edge search must still put those sides on the printed edges
// (with the fitted sides kept, the corners lay 1.4-1.8 px off).
TEST_F(Precise, AShadowsEdgeAcrossAMarkerLeavesItsCornersOnThePrintedOnes)
{
    struct Case {
        double angle;   // direction of the shadow's fall, degrees
        double offset;  // shadow's edge from the marker's centre, pixels
    };
    const Case cases[] = {{73.2, 0}, {28.2, 20}, {118.2, 25}, {28.2, -25}};
    setPrecise(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shadow falling at " << c.angle << " deg, " << c.offset
                                        << " px from the centre");
        double pose[3][4];
        arSynthMakePose(20 * kDeg, 10 * kDeg, 0.3, 10, 5, 900, pose);  // about 60 px wide
        arSynthTruth truth;
        std::vector<uint8_t> frame = render(pose, 0.0, 0.0, 0.0, &truth);
        double at[2] = {0, 0};
        for (const auto& p : truth.observed) at[0] += p[0] / 4, at[1] += p[1] / 4;
        const double angle = c.angle * kDeg;
        at[0] += c.offset * std::cos(angle), at[1] += c.offset * std::sin(angle);
        shadeAndBlur(frame, camera.width, camera.height, at, angle, 2.0, 0.55, 1.0, 5.0);
        expectNamedWithin(frame, truth, 0.12, 0.25);
    }
}

}  // namespace
}  // namespace precise_test
