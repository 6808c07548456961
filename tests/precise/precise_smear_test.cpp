// A marker swung past the camera is smeared along its motion during the
// exposure: it is still identified, with its corners where the marker was in
// the middle of the exposure, and a picture never loaded, smeared alike, is
// never taken for a loaded one; a nearly round picture is never given a
// wrong turn; every vector path reads a smear as the portable one does.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "base/path.h"
#include "pattern/smear.h"
#include "pattern/write.h"
#include "precise_fixture.h"
#include "tests/detect/label_paths.h"

namespace precise_test {
namespace {

class PreciseSmear : public Precise {
protected:
    // Three pictures of the gallery recorded as a user records patterns, so
    // that every identification must lead other patterns as well as turns.
    void SetUp() override
    {
        Precise::SetUp();
        setPrecise(0);
        background = AR_SYNTH_BACKGROUND_PLAIN;
        for (int k = 0; k < kRecorded; k++) {
            arSynthPicture* art = arSynthGalleryPicture(300 + k, 64);
            ASSERT_NE(art, nullptr);
            double pose[3][4];
            arSynthMakePose(0, 0, 0, 0, 0, 350, pose);
            arSynthTruth truth;
            std::vector<uint8_t> frame = render(pose, 0.0, 0.0, 0.0, &truth, art);
            arSynthPictureFree(art);
            arMarker* markers;
            int count;
            ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
            ASSERT_EQ(count, 1);
            const std::string path = scratchPattern("precise_smear", k);
            ASSERT_EQ(arPatternWrite(frame.data(), &markers[0], path.c_str()), 0);
            ids[k] = arPatternLoad(path.c_str());
            std::remove(path.c_str());
            ASSERT_GE(ids[k], 0);
        }
        background = AR_SYNTH_BACKGROUND_CLUTTER;
        setPrecise(1);
    }
    void TearDown() override
    {
        for (int id : ids)
            if (id >= 0) arPatternFree(id);
        Precise::TearDown();
    }

    // The marker moved by `move` (mm, camera axes) while the shutter is open,
    // its truth at the middle: renders along the motion averaged, then the
    // sensor's noise.
    std::vector<uint8_t> smeared(const double pose[3][4], const double move[3],
                                 const arSynthPicture* art, uint32_t seed, arSynthTruth* truth)
    {
        constexpr int kSteps = 24;
        std::vector<double> sum(static_cast<size_t>(camera.width) * camera.height * 4, 0.0);
        for (int s = 0; s < kSteps; s++) {
            double at[3][4];
            std::copy(&pose[0][0], &pose[0][0] + 12, &at[0][0]);
            const double t = (s + 0.5) / kSteps - 0.5;
            for (int r = 0; r < 3; r++) at[r][3] += t * move[r];
            arSynthTruth ignored;
            const std::vector<uint8_t> frame = render(at, 0.6, 0.0, 0.1, &ignored, art, seed);
            for (size_t i = 0; i < frame.size(); i++) sum[i] += frame[i];
        }
        std::mt19937 random(seed);
        std::normal_distribution<double> noise(0.0, 2.5);
        std::vector<uint8_t> frame(sum.size());
        for (size_t i = 0; i < sum.size(); i++)
            frame[i] = static_cast<uint8_t>(
                std::clamp(sum[i] / kSteps + (i % 4 == 3 ? 0.0 : noise(random)), 0.0, 255.0) + 0.5);
        EXPECT_EQ(arSynthProjectCorners(&camera, camera.width, camera.height, 80.0, pose, truth),
                  0);
        return frame;
    }

    static constexpr int kRecorded = 3;
    int ids[kRecorded] = {-1, -1, -1};
};

// A marker 80 mm wide at 60 cm (about 85 px), moving at up to 1 m/s with a
// 1/60 s exposure: smears of up to 18 px, along either side or across both.
// At full speed the even blurs of the matched score fit nothing and the
// contour's corners lie 3 px off; read along the smear, the corners are
// those of the middle of the exposure. Slower smears that the matched score
// reads get their sides at the middle of the exposure too (the contour's
// corners were 1.3 px off at 0.7 m/s).
struct Swing {
    const char* name;
    double tiltX, tiltY, spin, speed, heading;  // degrees; m/s; direction of motion in the image
    double cornerError;                         // largest mean corner error, px
};
constexpr Swing kSwings[] = {
    {"1 m/s across the marker's sides", 10, 0, 0, 1.0, 0, 0.5},
    {"1 m/s diagonally", 15, -10, 40, 1.0, 0, 0.5},
    {"1 m/s upwards, marker turned", 0, 20, 100, 1.0, 90, 0.5},
    {"0.7 m/s at a slant, tilted", 30, 10, 200, 0.7, 30, 0.5},
    {"0.5 m/s diagonally", 5, 5, 45, 0.5, 160, 0.5},
};

void swingPose(const Swing& w, double pose[3][4], double move[3])
{
    arSynthMakePose(w.tiltX * kDeg, w.tiltY * kDeg, w.spin * kDeg, 10, -15, 600, pose);
    const double shift = w.speed * 1000.0 / 60.0;  // mm during the exposure
    move[0] = shift * std::cos(w.heading * kDeg);
    move[1] = shift * std::sin(w.heading * kDeg);
    move[2] = 0.0;
}

TEST_F(PreciseSmear, SwungMarkerIsIdentifiedWithItsTurn)
{
    for (const Swing& w : kSwings) {
        double pose[3][4], move[3];
        swingPose(w, pose, move);
        arSynthTruth truth;
        const std::vector<uint8_t> frame = smeared(pose, move, nullptr, 7, &truth);
        arMarker* markers;
        int count;
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        const arMarker* m = markerAt(markers, count, truth);
        ASSERT_NE(m, nullptr) << w.name;
        EXPECT_EQ(m->patternId, patternId) << w.name;
        EXPECT_EQ(m->direction, arSynthTrueDirection(m->corners, &truth)) << w.name;
        double mean, worst;
        cornerError(*m, truth, &mean, &worst);
        EXPECT_LT(mean, w.cornerError) << w.name;
        for (int i = 0; i < count; i++)
            if (&markers[i] != m) {
                EXPECT_EQ(markers[i].patternId, -1) << w.name;
            }
    }
}

TEST_F(PreciseSmear, PicturesNeverLoadedAreNotIdentifiedUnderTheSameSmear)
{
    int found = 0, tried = 0;
    for (uint32_t n = 0; n < 15; n++) {
        const Swing& w = kSwings[n % (sizeof kSwings / sizeof kSwings[0])];
        arSynthPicture* art = arSynthGalleryPicture(700 + n, 64);
        ASSERT_NE(art, nullptr);
        double pose[3][4], move[3];
        swingPose(w, pose, move);
        arSynthTruth truth;
        const std::vector<uint8_t> frame = smeared(pose, move, art, 20 + n, &truth);
        arSynthPictureFree(art);
        arMarker* markers;
        int count;
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        found += markerAt(markers, count, truth) != nullptr;
        tried++;
        for (int i = 0; i < count; i++)
            EXPECT_EQ(markers[i].patternId, -1) << "picture " << n << ", " << w.name;
    }
    EXPECT_GE(found, tried - 2);  // found as squares, just not identified
}

// A fundus photograph in caricature: an orange disc on black, brighter to
// the middle, with a light spot and a few thin dark vessels off the centre.
// Turned, it matches itself at 0.9 or more.
arSynthPicture* roundPicture()
{
    constexpr int kSide = 64;
    arSynthPicture* p = arSynthPictureCreate(kSide, kSide);
    for (int y = 0; y < kSide; y++)
        for (int x = 0; x < kSide; x++) {
            const double dx = x - 31.5, dy = y - 31.5, r = std::hypot(dx, dy) / 30.0;
            double light = r > 1.0 ? 0.0 : 0.55 + 0.45 * (1.0 - r * r);
            light += 0.4 * std::exp(-(std::pow(x - 42, 2) + std::pow(y - 28, 2)) / 18.0);
            for (double angle : {0.4, 1.9, 3.3, 4.6}) {
                // Vessels from the light spot outwards.
                const double ux = std::cos(angle), uy = std::sin(angle);
                const double along = (x - 42) * ux + (y - 28) * uy,
                             across = -(x - 42) * uy + (y - 28) * ux;
                if (along > 2 && std::fabs(across - 0.01 * along * along) < 0.9) light *= 0.55;
            }
            uint8_t* px = p->rgb + (y * kSide + x) * 3;
            px[0] = static_cast<uint8_t>(std::clamp(240 * light, 0.0, 255.0));
            px[1] = static_cast<uint8_t>(std::clamp(120 * light, 0.0, 255.0));
            px[2] = static_cast<uint8_t>(std::clamp(40 * light, 0.0, 255.0));
        }
    return p;
}

// Hard light over a frame: dim (60 %), a shadow's edge at angle through the
// marker's middle taking 45 % of the light beyond it, and more noise.
void shade(std::vector<uint8_t>& frame, int width, const arSynthTruth& truth, double angle,
           uint32_t seed)
{
    double cx = 0, cy = 0;
    for (const auto& c : truth.observed) cx += c[0] / 4, cy += c[1] / 4;
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    for (size_t i = 0; i < frame.size(); i++) {
        if (i % 4 == 3) continue;
        const double x = static_cast<double>(i / 4 % width), y = static_cast<double>(i / 4 / width);
        const double across = (x - cx) * std::cos(angle) + (y - cy) * std::sin(angle);
        const double light = 0.6 * (1.0 - 0.45 * std::clamp(0.5 + across / 6.0, 0.0, 1.0));
        frame[i] =
            static_cast<uint8_t>(std::clamp(frame[i] * light + noise(random), 0.0, 255.0) + 0.5);
    }
}

TEST_F(PreciseSmear, NearlyRoundPictureIsNeverGivenAWrongTurn)
{
    // Its turns differ by less than the smear's guessed length and direction
    // err by: read along a smear, one was named in the wrong turn. The
    // reading along the smear leaves it unnamed; whatever the matched score
    // names has its true turn.
    arSynthPicture* art = roundPicture();
    setPrecise(0);
    background = AR_SYNTH_BACKGROUND_PLAIN;
    double still[3][4];
    arSynthMakePose(0, 0, 0, 0, 0, 350, still);
    arSynthTruth truth;
    std::vector<uint8_t> frame = render(still, 0.0, 0.0, 0.0, &truth, art);
    arMarker* markers;
    int count;
    ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
    ASSERT_EQ(count, 1);
    const std::string path = scratchPattern("precise_smear_round", 0);
    ASSERT_EQ(arPatternWrite(frame.data(), &markers[0], path.c_str()), 0);
    const int roundId = arPatternLoad(path.c_str());
    std::remove(path.c_str());
    ASSERT_GE(roundId, 0);
    background = AR_SYNTH_BACKGROUND_CLUTTER;
    setPrecise(1);
    int wrong = 0, named = 0;
    for (uint32_t n = 0; n < 20; n++) {
        const Swing& w = kSwings[n % (sizeof kSwings / sizeof kSwings[0])];
        double pose[3][4], move[3];
        swingPose(w, pose, move);
        const double slower = 0.3 + 0.035 * n;  // 5-15 px of smear
        for (double& m : move) m *= slower;
        frame = smeared(pose, move, art, 40 + n, &truth);
        if (n % 2) shade(frame, camera.width, truth, n * 0.7, 40 + n);
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        const arMarker* m = markerAt(markers, count, truth);
        if (m == nullptr) continue;
        arSmearMatch read;
        arPatternIdentifySmeared(frame.data(), camera.distortion, m->corners, 0.7, 2.0, 1.5, &read);
        EXPECT_EQ(read.patternId, -1) << "swing " << n << ": read along the smear";
        if (m->patternId < 0) continue;
        EXPECT_EQ(m->patternId, roundId) << "swing " << n;
        named++;
        wrong += m->direction != arSynthTrueDirection(m->corners, &truth);
    }
    EXPECT_EQ(wrong, 0) << "of " << named << " named";
    arPatternFree(roundId);
    arSynthPictureFree(art);
}

TEST_F(PreciseSmear, VectorPathsReadTheSmearAlike)
{
    // Every swing, read along the smear and placed at its ramps' middles from
    // the corners found, from corners pushed a pixel or two off them, and
    // half off the frame: each path must give the portable path's reading
    // to the last bit.
    const std::vector<int> paths = availableLabelPaths();
    std::mt19937 random(11);
    for (const Swing& w : kSwings) {
        double pose[3][4], move[3];
        swingPose(w, pose, move);
        arSynthTruth truth;
        const std::vector<uint8_t> frame = smeared(pose, move, nullptr, 9, &truth);
        arMarker* markers;
        int count;
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        const arMarker* m = markerAt(markers, count, truth);
        ASSERT_NE(m, nullptr) << w.name;
        double starts[3][4][2];
        std::uniform_real_distribution<double> nudge(-2.0, 2.0);
        for (int k = 0; k < 4; k++)
            for (int a = 0; a < 2; a++) {
                starts[0][k][a] = m->corners[k][a];
                starts[1][k][a] = m->corners[k][a] + nudge(random);
                // Moved left until its middle lies on the frame's edge.
                starts[2][k][a] =
                    m->corners[k][a] - (a == 0 ? 0.25 * (m->corners[0][0] + m->corners[1][0] +
                                                         m->corners[2][0] + m->corners[3][0])
                                               : 0.0);
            }
        std::vector<double> first;
        for (int path : paths) {
            ASSERT_EQ(arPathSet(path), 0);
            std::vector<double> got;
            for (const auto& start : starts) {
                arSmearMatch r;
                got.push_back(arPatternIdentifySmeared(frame.data(), camera.distortion, start, 0.7,
                                                       2.0, 1.5, &r));
                const double fields[] = {static_cast<double>(r.patternId),
                                         static_cast<double>(r.direction),
                                         r.best,
                                         r.turn,
                                         r.other,
                                         r.patch,
                                         r.smear[0],
                                         r.smear[1]};
                got.insert(got.end(), std::begin(fields), std::end(fields));
                got.insert(got.end(), &r.corners[0][0], &r.corners[0][0] + 8);
                double corners[4][2] = {}, lines[4][3] = {};
                got.push_back(
                    arPatternPlaceSmeared(frame.data(), camera.distortion, start, corners, lines));
                got.insert(got.end(), &corners[0][0], &corners[0][0] + 8);
                got.insert(got.end(), &lines[0][0], &lines[0][0] + 12);
            }
            if (path == paths[0]) {
                first = got;
                continue;
            }
            ASSERT_EQ(got.size(), first.size());
            for (size_t i = 0; i < got.size(); i++) {
                if (std::isnan(got[i]) && std::isnan(first[i])) continue;
                EXPECT_EQ(got[i], first[i]) << w.name << ", path " << path << ", value " << i;
            }
        }
    }
    arPathSet(AR_PATH_AUTO);
}

}  // namespace
}  // namespace precise_test
