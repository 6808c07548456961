// Identification in the precise mode: markers that are not ours are never
// taken for our pattern, and our marker on hard frames is never given a
// wrong turn.
#include <random>

#include "pattern/identify_precise.h"
#include "precise_fixture.h"

namespace precise_test {
namespace {

// Checks that the precise mode names our pattern only where our marker really is, and with the
// right turn. Two tests draw random poses from a fixed seed, render a gallery picture or our own
// marker, and inspect every square the detector returns. Each also demands a minimum number of
// hits, so that a detector finding nothing cannot pass. The last test feeds the scoring and
// sampling functions unusable input directly.
double uniform(std::mt19937& random, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(random);
}

TEST_F(Precise, MarkersFromAGalleryOfOtherPicturesAreNeverIdentified)
{
    setPrecise(1);
    std::mt19937 random(11);
    int found = 0;
    for (uint32_t n = 0; n < 60; n++) {
        arSynthPicture* art = arSynthGalleryPicture(500 + n, 64);
        ASSERT_NE(art, nullptr);
        double pose[3][4];
        arSynthMakePose(uniform(random, -40, 40) * kDeg, uniform(random, -40, 40) * kDeg,
                        uniform(random, 0, 2 * kPi), uniform(random, -60, 60),
                        uniform(random, -40, 40), uniform(random, 300, 650), pose);
        arSynthTruth truth;
        // Every second picture gets more blur, more noise and uneven light, 30 of the 60.
        const bool hard = n % 2 == 1;
        std::vector<uint8_t> frame =
            render(pose, hard ? 1.2 : 0.4, hard ? 6.0 : 2.0, hard ? 0.3 : 0.0, &truth, art, n);
        // The frame already holds the drawn picture, so the art is no longer needed.
        arSynthPictureFree(art);
        arMarker* markers;
        int count;
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        found += markerAt(markers, count, truth) != nullptr;
        // Covers all squares in the frame, those from the cluttered background included, and not
        // just the gallery marker.
        for (int i = 0; i < count; i++) EXPECT_EQ(markers[i].patternId, -1) << "picture " << n;
    }
    EXPECT_GE(found, 55);  // the gallery markers are found, just not identified
}

TEST_F(Precise, OurMarkerOnHardFramesIsNeverGivenAWrongTurn)
{
    setPrecise(1);
    std::mt19937 random(5);
    int identified = 0;
    const int frames = 40;
    for (int n = 0; n < frames; n++) {
        double pose[3][4];
        arSynthMakePose(uniform(random, -45, 45) * kDeg, uniform(random, -30, 30) * kDeg,
                        uniform(random, 0, 2 * kPi), uniform(random, -50, 50),
                        uniform(random, -40, 40), uniform(random, 300, 800), pose);
        arSynthTruth truth;
        std::vector<uint8_t> frame =
            render(pose, uniform(random, 1.0, 2.0), uniform(random, 4, 9),
                   uniform(random, 0.2, 0.5), &truth, nullptr, static_cast<uint32_t>(n));
        arMarker* markers;
        int count;
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        for (int i = 0; i < count; i++) {
            // Leaving a square unidentified is allowed here; a wrong place or a wrong turn is not.
            if (markers[i].patternId < 0) continue;
            const arMarker* here = markerAt(markers, count, truth);
            // Both pointers lead into the same array, so equality means that the identified square
            // is the one at the true place.
            ASSERT_EQ(here, &markers[i]) << "identified away from our marker, frame " << n;
            EXPECT_EQ(markers[i].direction, arSynthTrueDirection(markers[i].corners, &truth)) << n;
            identified++;
        }
    }
    // Integer arithmetic: 40 * 9 / 10 = 36 frames.
    EXPECT_GE(identified, frames * 9 / 10);
}

TEST_F(Precise, ScoresAndRefusals)
{
    // A picture without contrast scores nothing; a degenerate square cannot be sampled.
    uint8_t flat[768];
    std::fill(flat, flat + 768, 128);
    int id, dir;
    double best, runnerUp;
    EXPECT_EQ(arPatternScore(flat, &id, &dir, &best, &runnerUp), -1);
    EXPECT_EQ(id, -1);
    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4, 100);
    // Four points on the line y = x enclose no area.
    const double line[4][2] = {{10, 10}, {20, 20}, {30, 30}, {40, 40}};
    double confidence;
    // Identifying nothing returns 0 with id and direction -1 and confidence 0, whereas scoring and
    // sampling report -1.
    EXPECT_EQ(arPatternIdentifyPrecise(frame.data(), camera.distortion, line, 0.7, 0.15, &id, &dir,
                                       &confidence, &runnerUp),
              0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(dir, -1);
    EXPECT_EQ(confidence, 0.0);
    EXPECT_EQ(arPatternSamplePrecise(nullptr, camera.distortion, line, flat), -1);
}

}  // namespace
}  // namespace precise_test
