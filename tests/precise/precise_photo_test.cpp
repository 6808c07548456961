// Photographs as patterns: a faint one (white cards with small red marks,
// little but the paper's white) loaded beside two rich ones is identified
// small and blurred, and faint pictures never loaded stay unidentified; a
// rich one that has lost the detail of one place is still identified, and a
// grey one seen small, dim and noisy, fitting below the level asked of
// blurred matches, while grey photographs never loaded are not, nor a faint
// one that shares a loaded one's layout; a colourful one blurred past its
// grain is identified by its colours.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "pattern/identify_precise.h"
#include "tools/ar-marker/marker_sheet.h"
#include "precise_fixture.h"

namespace precise_test {
namespace {

constexpr int kSide = 96;

double uniform(std::mt19937& random, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(random);
}

// A pose at distance near..far mm, tilted by tilt0..tilt1 degrees about a
// random axis, turned at random, off the optical axis by up to a fifth of
// the distance across and 0.15 of it down.
void randomPose(std::mt19937& random, double near, double far, double tilt0, double tilt1,
                double pose[3][4])
{
    const double distance = uniform(random, near, far), tilt = uniform(random, tilt0, tilt1) * kDeg,
                 axis = uniform(random, 0, 2 * kPi);
    arSynthMakePose(tilt * std::cos(axis), tilt * std::sin(axis), uniform(random, 0, 2 * kPi),
                    uniform(random, -0.2, 0.2) * distance, uniform(random, -0.15, 0.15) * distance,
                    distance, pose);
}

void put(arSynthPicture* p, int x, int y, double r, double g, double b)
{
    uint8_t* px = p->rgb + (y * kSide + x) * 3;
    px[0] = static_cast<uint8_t>(std::clamp(r, 0.0, 255.0));
    px[1] = static_cast<uint8_t>(std::clamp(g, 0.0, 255.0));
    px[2] = static_cast<uint8_t>(std::clamp(b, 0.0, 255.0));
}

// Light cards scattered on white, each with a faint grey outline and a few
// small red diamonds: the picture spans barely a fifth of the grey levels.
arSynthPicture* faintPicture(uint32_t seed)
{
    std::mt19937 random(seed);
    arSynthPicture* p = arSynthPictureCreate(kSide, kSide);
    for (int card = 0; card < 5; card++) {
        const double cx = uniform(random, 15, 81), cy = uniform(random, 15, 81);
        const double angle = uniform(random, 0, kPi), hw = 13, hh = 19;
        const double ca = std::cos(angle), sa = std::sin(angle);
        double marks[4][2];
        for (auto& m : marks) m[0] = uniform(random, -9, 9), m[1] = uniform(random, -14, 14);
        for (int y = 0; y < kSide; y++)
            for (int x = 0; x < kSide; x++) {
                const double u = (x - cx) * ca + (y - cy) * sa, v = -(x - cx) * sa + (y - cy) * ca;
                const double out = std::max(std::fabs(u) - hw, std::fabs(v) - hh);
                if (out > 0.5) continue;
                if (out > -0.8) {
                    put(p, x, y, 205, 205, 205);
                    continue;
                }
                bool mark = false;
                for (const auto& m : marks)
                    mark = mark || std::fabs(u - m[0]) + std::fabs(v - m[1]) < 3.0;
                if (mark)
                    put(p, x, y, 225, 40, 40);
                else
                    put(p, x, y, 246, 244, 242);
            }
    }
    return p;
}

// A photograph's smooth shading over the whole range (or lo..hi): a random
// 5 x 5 grid of colours, interpolated.
arSynthPicture* richPicture(uint32_t seed, double lo = 0, double hi = 255)
{
    std::mt19937 random(seed);
    double grid[5][5][3];
    for (auto& row : grid)
        for (auto& cell : row)
            for (double& c : cell) c = uniform(random, lo, hi);
    arSynthPicture* p = arSynthPictureCreate(kSide, kSide);
    for (int y = 0; y < kSide; y++)
        for (int x = 0; x < kSide; x++) {
            const double gx = x * 4.0 / (kSide - 1), gy = y * 4.0 / (kSide - 1);
            const int x0 = std::min(3, static_cast<int>(gx)),
                      y0 = std::min(3, static_cast<int>(gy));
            const double fx = gx - x0, fy = gy - y0;
            double c[3];
            for (int k = 0; k < 3; k++)
                c[k] = (1 - fy) * ((1 - fx) * grid[y0][x0][k] + fx * grid[y0][x0 + 1][k]) +
                       fy * ((1 - fx) * grid[y0 + 1][x0][k] + fx * grid[y0 + 1][x0 + 1][k]);
            put(p, x, y, c[0], c[1], c[2]);
        }
    return p;
}

// A photograph's shading (richPicture's, in 30..225) under its fine grain:
// specks of 3 x 3 pixels, each lighter or darker by up to 80 levels.
arSynthPicture* grainyPicture(uint32_t seed)
{
    arSynthPicture* p = richPicture(seed, 30, 225);
    std::mt19937 random(seed + 1000);
    for (int by = 0; by < kSide; by += 3)
        for (int bx = 0; bx < kSide; bx += 3) {
            const double speck = uniform(random, -80, 80);
            for (int y = by; y < std::min(kSide, by + 3); y++)
                for (int x = bx; x < std::min(kSide, bx + 3); x++) {
                    const uint8_t* px = p->rgb + (y * kSide + x) * 3;
                    put(p, x, y, px[0] + speck, px[1] + speck, px[2] + speck);
                }
        }
    return p;
}

// The same shading in grey, its contrast raised so that it is no faint
// picture: a photograph whose colour JPEG and the camera took away.
arSynthPicture* greyPicture(uint32_t seed)
{
    arSynthPicture* p = richPicture(seed);
    for (int e = 0; e < kSide * kSide; e++) {
        const uint8_t* px = p->rgb + e * 3;
        const double g = 128 + 1.4 * ((px[0] + px[1] + px[2]) / 3.0 - 128);
        put(p, e % kSide, e / kSide, g, g, g);
    }
    return p;
}

// What JPEG does to a small marker's fine shading, in caricature: each block
// of 8 x 8 pixels keeps its mean and only part of its detail.
void blockLoss(std::vector<uint8_t>& frame, int width, int height, double kept)
{
    for (int by = 0; by + 8 <= height; by += 8)
        for (int bx = 0; bx + 8 <= width; bx += 8)
            for (int c = 0; c < 3; c++) {
                double mean = 0;
                for (int y = by; y < by + 8; y++)
                    for (int x = bx; x < bx + 8; x++) mean += frame[(y * width + x) * 4 + c] / 64.0;
                for (int y = by; y < by + 8; y++)
                    for (int x = bx; x < bx + 8; x++) {
                        uint8_t& v = frame[(y * width + x) * 4 + c];
                        v = static_cast<uint8_t>(
                            std::clamp(mean + kept * (v - mean) + 0.5, 0.0, 255.0));
                    }
            }
}

// A copy with the square of side pixels at (x0, y0) flattened to its mean:
// the detail a blur, JPEG or a speck of glare takes from one place.
arSynthPicture* flattened(const arSynthPicture* art, int x0, int y0, int side)
{
    arSynthPicture* p = arSynthPictureCreate(kSide, kSide);
    std::copy(art->rgb, art->rgb + kSide * kSide * 3, p->rgb);
    double mean[3] = {};
    for (int y = y0; y < y0 + side; y++)
        for (int x = x0; x < x0 + side; x++)
            for (int c = 0; c < 3; c++) mean[c] += art->rgb[(y * kSide + x) * 3 + c];
    for (double& m : mean) m /= side * side;
    for (int y = y0; y < y0 + side; y++)
        for (int x = x0; x < x0 + side; x++) put(p, x, y, mean[0], mean[1], mean[2]);
    return p;
}

// The pattern ar-marker would make of art, loaded: its id, or -1.
int loadPicture(const arSynthPicture* art, const char* name, int k)
{
    uint8_t pattern[4][768];
    arMarkerPatternFromPicture(art, pattern);
    const std::string path = scratchPattern(name, k);
    if (arMarkerPatternSave(path.c_str(), pattern) != 0) return -1;
    const int id = arPatternLoad(path.c_str());
    std::remove(path.c_str());
    return id;
}

class PrecisePhoto : public Precise {
protected:
    // The three photographs' patterns made from the pictures, as a user
    // makes them for printing; the shipped pattern taken out of matching.
    void SetUp() override
    {
        Precise::SetUp();
        arPatternDeactivate(patternId);
        pictures[0] = faintPicture(5);
        pictures[1] = richPicture(6);
        pictures[2] = richPicture(7);
        for (int k = 0; k < 3; k++) {
            ids[k] = loadPicture(pictures[k], "precise_photo", k);
            ASSERT_GE(ids[k], 0);
        }
        background = AR_SYNTH_BACKGROUND_CLUTTER;
        setPrecise(1);
    }
    void TearDown() override
    {
        for (int k = 0; k < 3; k++) {
            if (ids[k] >= 0) arPatternFree(ids[k]);
            arSynthPictureFree(pictures[k]);
        }
        arPatternActivate(patternId);
        Precise::TearDown();
    }

    // A marker of picture art 45-65 px wide, tilted up to 35 degrees, blurred
    // and noisy; the ids given to every square of the frame, the one at the
    // marker's place first (-2 when it is not found, -3 for a wrong turn).
    std::vector<int> look(const arSynthPicture* art, std::mt19937& random, uint32_t seed)
    {
        double pose[3][4];
        randomPose(random, 900, 1250, 0, 35, pose);
        arSynthTruth truth;
        std::vector<uint8_t> frame = render(pose, 0.9, 3.0, 0.2, &truth, art, seed);
        arMarker* markers;
        int count;
        std::vector<int> out{-2};
        EXPECT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        const arMarker* here = markerAt(markers, count, truth);
        for (int i = 0; i < count; i++) {
            const bool turned =
                markers[i].patternId >= 0 &&
                markers[i].direction != arSynthTrueDirection(markers[i].corners, &truth);
            if (&markers[i] == here)
                out[0] = turned ? -3 : markers[i].patternId;
            else
                out.push_back(markers[i].patternId);
        }
        return out;
    }

    // A marker of picture art about 45-60 px wide, tilted 20-50 degrees, dim
    // (paper at 95-140), noisy (6-10 grey levels), blurred by 0.8-1.2 px and
    // with the block loss, identified at its true corners: its id, or -3 for
    // a wrong turn.
    int lookDim(const arSynthPicture* art, std::mt19937& random, uint32_t seed)
    {
        return lookAtTruth(art, random, seed, 900, 1300, 20, 50, 0.8, 1.2, 0.4, 0.6, 0.6);
    }

    // The same about 45-55 px wide, tilted up to 50 degrees, paper at
    // 120-165, blurred by 1.2-1.6 px and with more of the block loss.
    int lookBlurred(const arSynthPicture* art, std::mt19937& random, uint32_t seed)
    {
        return lookAtTruth(art, random, seed, 1000, 1300, 0, 50, 1.2, 1.6, 0.5, 0.7, 0.5);
    }

    int lookAtTruth(const arSynthPicture* art, std::mt19937& random, uint32_t seed, double near,
                    double far, double tilt0, double tilt1, double blur0, double blur1,
                    double gain0, double gain1, double kept)
    {
        double pose[3][4];
        randomPose(random, near, far, tilt0, tilt1, pose);
        std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
        arSynthMarker marker = {art, 80.0, 20.0, {}};
        std::copy(&pose[0][0], &pose[0][0] + 12, &marker.pose[0][0]);
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.background = AR_SYNTH_BACKGROUND_CLUTTER;
        options.blurSigma = uniform(random, blur0, blur1);
        options.noiseSigma = uniform(random, 6, 10);
        options.lightGain = uniform(random, gain0, gain1);
        options.lightGradientX = 0.3;
        options.seed = seed;
        arSynthTruth truth;
        EXPECT_EQ(arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1,
                                &options, &truth),
                  0);
        blockLoss(frame, camera.width, camera.height, kept);
        int id, direction;
        double confidence;
        arPatternIdentifyMatched(frame.data(), camera.distortion, truth.ideal, 0.7, 2.0, 1.5, &id,
                                 &direction, &confidence);
        return id >= 0 && direction != arSynthTrueDirection(truth.ideal, &truth) ? -3 : id;
    }

    arSynthPicture* pictures[3] = {};
    int ids[3] = {-1, -1, -1};
};

TEST_F(PrecisePhoto, FaintPhotographIsIdentifiedSmallAndBlurred)
{
    std::mt19937 random(41);
    int right = 0;
    for (int n = 0; n < 12; n++) {
        const int k = n % 4 == 3 ? 1 + n / 4 % 2 : 0;  // mostly the faint one
        const std::vector<int> got = look(pictures[k], random, static_cast<uint32_t>(n));
        EXPECT_NE(got[0], -2) << "frame " << n << ": not found";
        EXPECT_TRUE(got[0] < 0 || got[0] == ids[k]) << "frame " << n << ": id " << got[0];
        EXPECT_NE(got[0], -3) << "frame " << n << ": wrong turn";
        for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i], -1) << "frame " << n;
        right += got[0] == ids[k];
    }
    EXPECT_GE(right, 11);
}

TEST_F(PrecisePhoto, FaintStrangersStayUnidentified)
{
    std::mt19937 random(43);
    for (int n = 0; n < 12; n++) {
        // Other cards, and a sheet half white, half a card's light grey.
        arSynthPicture* art = faintPicture(100 + static_cast<uint32_t>(n));
        if (n % 4 == 3)
            for (int e = 0; e < kSide * kSide * 3; e++)
                art->rgb[e] = e / 3 % kSide < 50 ? 255 : 244;
        const std::vector<int> got = look(art, random, static_cast<uint32_t>(n));
        arSynthPictureFree(art);
        for (int id : got) EXPECT_TRUE(id == -1 || id == -2) << "stranger " << n << ": id " << id;
    }
}

TEST_F(PrecisePhoto, FaintPhotographIsIdentifiedWithTheBordersInkInItsOuterCells)
{
    // Corners half a cell outside the true ones, as a blur
    // wider than the edges show or corners placed a little off leave them:
    // the outer cells then hold ink the patterns do not.
    std::mt19937 random(47);
    int right = 0, named = 0;
    for (int n = 0; n < 12; n++) {
        double pose[3][4];
        const double distance = uniform(random, 700, 900), tilt = uniform(random, 0, 30) * kDeg;
        arSynthMakePose(tilt, 0, uniform(random, 0, 2 * kPi), 0, 0, distance, pose);
        arSynthTruth truth;
        const int k = n % 3;
        std::vector<uint8_t> frame =
            render(pose, 0.8, 2.0, 0.1, &truth, pictures[k], static_cast<uint32_t>(n));
        double cx = 0, cy = 0, wide[4][2];
        for (const auto& c : truth.ideal) cx += c[0] / 4, cy += c[1] / 4;
        for (int c = 0; c < 4; c++)
            for (int a = 0; a < 2; a++)
                wide[c][a] = (a ? cy : cx) + (truth.ideal[c][a] - (a ? cy : cx)) * (1 + 3.0 / 96);
        int id, direction;
        double confidence;
        arPatternIdentifyMatched(frame.data(), camera.distortion, wide, 0.7, 2.0, 1.5, &id,
                                 &direction, &confidence);
        named += id >= 0;
        right += id == ids[k] && direction == arSynthTrueDirection(wide, &truth);
    }
    EXPECT_EQ(named, right);
    EXPECT_GE(right, 11);
}

TEST_F(PrecisePhoto, PhotographWithDetailLostInOnePlaceIsIdentified)
{
    // Over half of one patch's detail gone, where the fit is left short: a
    // photograph far ahead of every other pattern and turn is still itself,
    // and a stranger so spoilt stays unnamed.
    arSynthPicture* stranger = richPicture(8);
    struct Case {
        const arSynthPicture* art;
        int id;  // -1: a stranger
        int at[2], side;
    };
    const Case cases[] = {
        {pictures[1], ids[1], {20, 20}, 36},
        {pictures[2], ids[2], {50, 30}, 40},
        {stranger, -1, {20, 20}, 36},
    };
    std::mt19937 random(59);
    for (const Case& c : cases) {
        arSynthPicture* art = flattened(c.art, c.at[0], c.at[1], c.side);
        int right = 0;
        for (int n = 0; n < 8; n++) {
            const std::vector<int> got = look(art, random, static_cast<uint32_t>(n));
            right += c.id >= 0 && got[0] == c.id;
            for (size_t i = 0; i < got.size(); i++)
                EXPECT_TRUE(got[i] < 0 || (i == 0 && got[i] == c.id))
                    << "case " << &c - cases << ", frame " << n << ": id " << got[i];
        }
        if (c.id >= 0) {
            EXPECT_GE(right, 7) << "case " << &c - cases;
        }
        arSynthPictureFree(art);
    }
    arSynthPictureFree(stranger);
}

TEST_F(PrecisePhoto, DimNoisyPhotographIsIdentifiedAndOthersAreNot)
{
    // Small, dim, noisy, blurred and with its detail taken unevenly, a
    // photograph fits its pattern at about 0.8-0.9, below the level asked of
    // blurred matches, yet far ahead of its own turns; grey photographs never
    // loaded stay unidentified.
    arSynthPicture* grey = greyPicture(16);
    const int greyId = loadPicture(grey, "precise_photo_grey", 0);
    ASSERT_GE(greyId, 0);
    std::mt19937 random(61);
    int right = 0;
    for (int n = 0; n < 24; n++) {
        const int id = lookDim(grey, random, static_cast<uint32_t>(n));
        EXPECT_TRUE(id == -1 || id == greyId) << "frame " << n << ": id " << id;
        right += id == greyId;
    }
    // 19 before the rule for photographs far from their own turns; two more
    // were named by the second look from fits blurred by a cell or more,
    // which smooth strangers also reach.
    EXPECT_GE(right, 21);
    for (int n = 0; n < 24; n++) {
        arSynthPicture* stranger = greyPicture(100 + static_cast<uint32_t>(n));
        EXPECT_EQ(lookDim(stranger, random, static_cast<uint32_t>(n)), -1) << "stranger " << n;
        arSynthPictureFree(stranger);
    }
    arPatternFree(greyId);
    arSynthPictureFree(grey);
}

TEST_F(PrecisePhoto, ColourfulPhotographBlurredPastItsGrainIsIdentifiedByItsColours)
{
    // Blurred and with JPEG's blocks, a colourful photograph's grain is
    // mostly gone and its fit falls below the levels asked of blurred
    // matches, far ahead of the other patterns and of its own turns; its
    // colours still lie where its pattern's do.
    for (int k = 1; k < 3; k++) {
        arPatternFree(ids[k]);
        arSynthPictureFree(pictures[k]);
        pictures[k] = grainyPicture(5 + static_cast<uint32_t>(k));
        ids[k] = loadPicture(pictures[k], "precise_photo_grainy", k);
        ASSERT_GE(ids[k], 0);
    }
    std::mt19937 random(71);
    int right = 0;
    for (int n = 0; n < 64; n++) {
        const int k = 1 + n % 2;
        const int id = lookBlurred(pictures[k], random, static_cast<uint32_t>(n));
        EXPECT_TRUE(id == -1 || id == ids[k]) << "frame " << n << ": id " << id;
        right += id == ids[k];
    }
    EXPECT_GE(right, 57);  // 53 without the colours
}

// The frame coarsened in blocks of block x block pixels (each pixel takes
// its block's mean, as a cheap sensor's binning or a scaled-up video frame
// shows it) and then smeared diagonally over smear + 1 pixels.
void coarsenAndSmear(std::vector<uint8_t>& frame, int width, int height, int block, int smear)
{
    std::vector<uint8_t> out(frame);
    for (int by = 0; by + block <= height; by += block)
        for (int bx = 0; bx + block <= width; bx += block)
            for (int c = 0; c < 3; c++) {
                int sum = 0;
                for (int y = by; y < by + block; y++)
                    for (int x = bx; x < bx + block; x++) sum += frame[(y * width + x) * 4 + c];
                for (int y = by; y < by + block; y++)
                    for (int x = bx; x < bx + block; x++)
                        out[(y * width + x) * 4 + c] =
                            static_cast<uint8_t>((sum + block * block / 2) / (block * block));
            }
    frame = out;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < 3; c++) {
                int sum = 0;
                for (int k = 0; k <= smear; k++)
                    sum +=
                        out[(std::min(height - 1, y + k) * width + std::min(width - 1, x + k)) * 4 +
                            c];
                frame[(y * width + x) * 4 + c] =
                    static_cast<uint8_t>((sum + (smear + 1) / 2) / (smear + 1));
            }
}

TEST_F(PrecisePhoto, SmoothStrangersCoarsenedAndSmearedStayUnidentified)
{
    // Smooth pictures never loaded, of a narrower range of colours than the
    // loaded photographs, small, blurred, in frames binned in blocks and
    // smeared a little: blurred that far, a smooth picture's inner view
    // resembles any other smooth one's. The first two were named as the
    // photograph of seed 6 by its inner view.
    std::mt19937 random(67);
    int found = 0, tried = 0;
    for (uint32_t seed : {431u, 466u, 400u, 405u})
        for (int n = 0; n < 3; n++, tried++) {
            arSynthPicture* art = richPicture(seed, 55, 200);
            double pose[3][4];
            randomPose(random, 1000, 1250, 0, 35, pose);
            arSynthTruth truth;
            std::vector<uint8_t> frame =
                render(pose, uniform(random, 1.5, 2.0), 3.0, 0.2, &truth, art, seed + n);
            arSynthPictureFree(art);
            coarsenAndSmear(frame, camera.width, camera.height, 4 + n % 2, 2);
            arMarker* markers;
            int count;
            ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
            found += markerAt(markers, count, truth) != nullptr;
            for (int i = 0; i < count; i++)
                EXPECT_EQ(markers[i].patternId, -1) << "picture " << seed << ", frame " << n;
        }
    EXPECT_GE(found, tried - 2);  // found as squares, just not identified
}

TEST_F(PrecisePhoto, FaintPhotographSharingARichOnesLayoutIsNotTakenForIt)
{
    // A grey photograph holding about a quarter of a loaded one's shading and its
    // own fine grain (the moon beside the coins): blurred, dim and noisy, its
    // outline fits the rich pattern well, but it holds far less detail than
    // that pattern, and is never named as it.
    arSynthPicture* rich = greyPicture(16);
    const int richId = loadPicture(rich, "precise_photo_layout", 0);
    ASSERT_GE(richId, 0);
    std::mt19937 random(67);
    int named = 0;
    for (int n = 0; n < 16; n++) {
        arSynthPicture* art = arSynthPictureCreate(kSide, kSide);
        std::mt19937 grain(200 + static_cast<uint32_t>(n));
        for (int by = 0; by < kSide; by += 4)
            for (int bx = 0; bx < kSide; bx += 4) {
                const double speck = uniform(grain, -2, 2);
                for (int y = by; y < by + 4; y++)
                    for (int x = bx; x < bx + 4; x++) {
                        const double g =
                            128 + 0.27 * (rich->rgb[(y * kSide + x) * 3] - 128) + speck;
                        put(art, x, y, g, g, g);
                    }
            }
        const int id = look(art, random, static_cast<uint32_t>(n))[0];
        arSynthPictureFree(art);
        EXPECT_NE(id, richId) << "picture " << n;
        named += id >= 0;
    }
    EXPECT_EQ(named, 0);
    arPatternFree(richId);
    arSynthPictureFree(rich);
}

}  // namespace
}  // namespace precise_test
