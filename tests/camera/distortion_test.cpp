#include <gtest/gtest.h>

#include <cmath>

#include "camera/distortion.h"

namespace {

TEST(Distortion, KnownMappings)
{
    struct Case {
        double factors[4];
        double ideal[2];
        double observed[2];
    };
    const Case cases[] = {
        {{320, 240, 0, 1}, {17.5, 400.25}, {17.5, 400.25}},          // no distortion
        {{320, 240, 0, 2}, {330, 235}, {340, 230}},                  // scale 2 doubles the offset
        {{320, 240, 100, 1}, {420, 240}, {419, 240}},                // p = 1e-6, r = 100: 1% pull
        {{320, 240, 100, 2}, {420, 240}, {512, 240}},                // r = 200 in model units: 4%
        {{318.5, 241.2, 35, 0.98}, {318.5, 241.2}, {318.5, 241.2}},  // the centre stays put
    };
    for (const Case& c : cases) {
        double x, y;
        arCameraIdealToObserved(c.factors, c.ideal[0], c.ideal[1], &x, &y);
        EXPECT_NEAR(x, c.observed[0], 1e-12);
        EXPECT_NEAR(y, c.observed[1], 1e-12);
        if (c.factors[2] == 0.0) {  // without the radial term the inverse is exact
            arCameraObservedToIdeal(c.factors, c.observed[0], c.observed[1], &x, &y);
            EXPECT_NEAR(x, c.ideal[0], 1e-12);
            EXPECT_NEAR(y, c.ideal[1], 1e-12);
        }
    }
    const double centre[4] = {318.5, 241.2, 35, 0.98};
    double x, y;
    arCameraObservedToIdeal(centre, 318.5, 241.2, &x, &y);
    EXPECT_EQ(x, 318.5);
    EXPECT_EQ(y, 241.2);
}

// Largest round-trip error over points at the given distance from the centre.
double roundTripError(const double factors[4], double radius, bool fromIdeal)
{
    double worst = 0.0;
    for (int a = 0; a < 16; a++) {
        const double angle = a * 0.3926990816987241;
        const double px = factors[0] + radius * std::cos(angle);
        const double py = factors[1] + radius * std::sin(angle);
        double mx, my, bx, by;
        if (fromIdeal) {
            arCameraIdealToObserved(factors, px, py, &mx, &my);
            arCameraObservedToIdeal(factors, mx, my, &bx, &by);
        } else {
            arCameraObservedToIdeal(factors, px, py, &mx, &my);
            arCameraIdealToObserved(factors, mx, my, &bx, &by);
        }
        worst = std::fmax(worst, std::hypot(bx - px, by - py));
    }
    return worst;
}

TEST(Distortion, RoundTripsWithinNewtonErrorGrowingOutwards)
{
    // A webcam-like pull (a few percent at the corners) and a strong one.
    const double mild[4] = {318.5, 241.2, 12.5, 0.995};
    const double strong[4] = {318.5, 241.2, 60.0, 1.0};
    for (bool fromIdeal : {true, false}) {
        EXPECT_LT(roundTripError(mild, 400.0, fromIdeal), 1e-9);
        // Beyond rounding level the error left by three Newton steps grows fast.
        double previous = 1e-14;
        for (double radius : {350.0, 400.0, 450.0}) {
            const double error = roundTripError(strong, radius, fromIdeal);
            EXPECT_GT(error, 10.0 * previous) << radius;
            EXPECT_LT(error, 1e-3) << radius;
            previous = error;
        }
    }
}

}  // namespace
