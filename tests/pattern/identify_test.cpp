// Sampling a candidate's interior and matching it against the table.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "math/matrix.h"
#include "pattern_fixture.h"
#include "tests/detect/label_paths.h"

namespace {

class PatternMatch : public testing::Test {
protected:
    void SetUp() override { clearPatternTable(); }
    void TearDown() override { clearPatternTable(); }
    int id = 99, direction = 99;
    double confidence = 99.0;
    int match(const Picture& p) { return arPatternMatch(p.data(), &id, &direction, &confidence); }
};

TEST_F(PatternMatch, PicksPatternAndOrientationInColourAndGrey)
{
    ASSERT_EQ(arPatternLoad(writePattern("a", randomPicture(1)).c_str()), 0);
    ASSERT_EQ(arPatternLoad(writePattern("b", randomPicture(2)).c_str()), 1);
    const Picture shown = quarterTurn(quarterTurn(quarterTurn(randomPicture(2))));
    for (int mode : {0, 1}) {
        arPatternMatchMode = mode;
        EXPECT_EQ(match(shown), 0);
        EXPECT_EQ(id, 1) << "mode " << mode;
        EXPECT_EQ(direction, 3) << "mode " << mode;
        EXPECT_NEAR(confidence, 1.0, 1e-12) << "mode " << mode;
    }
    // A basis request without a basis falls back to plain colour correlation.
    arPatternMatchMode = 0;
    arPatternBasisMode = 1;
    EXPECT_EQ(match(shown), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(direction, 3);
}

TEST_F(PatternMatch, InactiveAndFreedSlotsAreSkipped)
{
    ASSERT_EQ(arPatternLoad(writePattern("a", randomPicture(1)).c_str()), 0);
    ASSERT_EQ(arPatternLoad(writePattern("b", randomPicture(2)).c_str()), 1);
    ASSERT_EQ(arPatternLoad(writePattern("c", randomPicture(3)).c_str()), 2);
    ASSERT_EQ(arPatternDeactivate(1), 1);
    match(randomPicture(2));
    EXPECT_NE(id, 1);
    EXPECT_LT(confidence, 0.5);

    // A hole in the slots does not stop the visit before the last pattern.
    ASSERT_EQ(arPatternFree(0), 1);
    match(randomPicture(3));
    EXPECT_EQ(id, 2);
    EXPECT_EQ(direction, 0);
}

TEST_F(PatternMatch, TiesGoToTheLowestSlotAndOrientation)
{
    const Picture p = randomPicture(5);
    const Picture same[4] = {p, p, p, p};
    ASSERT_EQ(arPatternLoad(writePattern("same1", same).c_str()), 0);
    ASSERT_EQ(arPatternLoad(writePattern("same2", same).c_str()), 1);
    match(p);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(direction, 0);
}

TEST_F(PatternMatch, NoChoiceAndNoContrast)
{
    // Empty table: nothing chosen.
    match(randomPicture(1));
    EXPECT_EQ(id, -1);
    EXPECT_EQ(direction, -1);
    EXPECT_EQ(confidence, 0.0);

    // Negatively correlated with every orientation: nothing chosen either.
    Picture stripes(768);
    for (int e = 0; e < 768; e++) stripes[e] = (e / 48) % 2 ? 200 : 20;  // 16-pixel rows alternate
    Picture inverse(768);
    for (int e = 0; e < 768; e++) inverse[e] = static_cast<uint8_t>(220 - stripes[e]);
    Picture orientations[4] = {stripes, stripes, stripes, stripes};
    ASSERT_EQ(arPatternLoad(writePattern("stripes", orientations).c_str()), 0);
    EXPECT_EQ(match(inverse), 0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(confidence, 0.0);

    // No contrast at all.
    for (int mode : {0, 1}) {
        arPatternMatchMode = mode;
        EXPECT_EQ(match(Picture(768, 77)), -1);
        EXPECT_EQ(id, 0);
        EXPECT_EQ(direction, 0);
        EXPECT_EQ(confidence, -1.0);
    }
}

TEST_F(PatternMatch, ReachesExactlyWhereTheBestScoreDoes)
{
    // The clutter gate's early stop must decide as the best score would: at
    // the best score itself, just above it, and below and above every
    // pattern, past an inactive slot and a freed one, in colour and grey.
    ASSERT_EQ(arPatternLoad(writePattern("a", randomPicture(1)).c_str()), 0);
    ASSERT_EQ(arPatternLoad(writePattern("b", randomPicture(2)).c_str()), 1);
    ASSERT_EQ(arPatternLoad(writePattern("c", randomPicture(3)).c_str()), 2);
    ASSERT_EQ(arPatternLoad(writePattern("d", randomPicture(4)).c_str()), 3);
    ASSERT_EQ(arPatternDeactivate(1), 1);
    ASSERT_EQ(arPatternFree(0), 1);
    std::mt19937 random(7);
    std::vector<Picture> pictures = {Picture(768, 77)};
    for (int n = 0; n < 12; n++) {
        // A pattern (the inactive one too) under ever more noise, down to none of it.
        const Picture base = randomPicture(1 + n % 4);
        Picture p(768);
        const double keep = 1.0 - n / 12.0;
        for (int e = 0; e < 768; e++)
            p[e] = static_cast<uint8_t>(keep * base[e] + (1.0 - keep) * (random() % 256));
        pictures.push_back(n % 3 ? p : quarterTurn(p));
    }
    for (int mode : {0, 1}) {
        arPatternMatchMode = mode;
        for (size_t i = 0; i < pictures.size(); i++) {
            match(pictures[i]);
            for (double level : {-2.0, 0.0, 0.3, confidence, std::nextafter(confidence, 2.0), 0.9})
                EXPECT_EQ(arPatternReaches(pictures[i].data(), level), confidence >= level)
                    << "mode " << mode << ", picture " << i << ", level " << level;
        }
    }
}

class PatternSample : public testing::Test {
protected:
    void SetUp() override { clearPatternTable(); }
    void TearDown() override { clearPatternTable(); }
    Picture picture = Picture(768);
    int sample(const Frame& f, const Quad& q)
    {
        return arPatternSample(f.data(), q.x, q.y, q.corners, picture.data());
    }
    int blue(int row, int col) const { return picture[(row * 16 + col) * 3]; }
};

TEST_F(PatternSample, SampleCountFollowsSideLength)
{
    // Blue channel = column index, so each cell shows where its samples fell.
    Frame f(140, 140, 255);
    for (int y = 0; y < 140; y++)
        for (int x = 0; x < 140; x++) f.set(x, y, static_cast<uint8_t>(x), 0, 0);

    // Sides of 20: one sample per cell, at x = 15 + 0.625 (i + 0.5), truncated.
    ASSERT_EQ(sample(f, Quad(10, 10, 30, 10, 30, 30, 10, 30)), 0);
    const int oneSample[16] = {15, 15, 16, 17, 17, 18, 19, 19, 20, 20, 21, 22, 22, 23, 24, 24};
    for (int c = 0; c < 16; c++) EXPECT_EQ(blue(7, c), oneSample[c]) << c;

    // Sides of 100: 4 x 4 samples per cell. With only column 36 bright, cell 0
    // gets 2 of its 4 columns (35, 36, 36, 37) bright: 255 * 8 / 16 = 127.
    // One sample per cell would give 255 (x = 36.56), two per cell 0 (35, 37).
    Frame g(140, 140, 0);
    g.fill(36, 0, 37, 140, 255, 0, 0);
    ASSERT_EQ(sample(g, Quad(10, 10, 110, 10, 110, 110, 10, 110)), 0);
    for (int r = 0; r < 16; r++) EXPECT_EQ(blue(r, 0), 127) << r;
    EXPECT_EQ(blue(0, 1), 0);

    // Row 0 runs along corner 0 -> 1 and column 0 along corner 0 -> 3: started
    // at corner 1 instead, the bright column becomes the bottom row.
    Quad turned(10, 10, 110, 10, 110, 110, 10, 110);
    auto order = turned.rotated(1);
    ASSERT_EQ(arPatternSample(g.data(), turned.x, turned.y, order.data(), picture.data()), 0);
    for (int c = 0; c < 16; c++) EXPECT_EQ(blue(15, c), 127) << c;
    EXPECT_EQ(blue(14, 0), 0);
}

TEST_F(PatternSample, HalfModeSamplesEvenPixelsOnly)
{
    // Odd rows and odd columns black: any odd sample position darkens a cell.
    Frame f(140, 140, 255);
    for (int y = 0; y < 140; y++)
        for (int x = 0; x < 140; x++)
            if (x % 2 || y % 2) f.set(x, y, 0, 0, 0);
    const Quad q(10, 10, 110, 12, 108, 110, 12, 108);

    ASSERT_EQ(sample(f, q), 0);
    EXPECT_LT(*std::min_element(picture.begin(), picture.end()), 255);
    arLabelHalfMode = 1;
    ASSERT_EQ(sample(f, q), 0);
    EXPECT_EQ(*std::min_element(picture.begin(), picture.end()), 255);

    // Odd positions move up to the next even one (the row of one-sample cells
    // 15, 15, 16, 17, ... of a 20-pixel square).
    Frame ramp(40, 40, 0);
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 40; x++)
            ramp.set(x, y, static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0);
    ASSERT_EQ(sample(ramp, Quad(10, 10, 30, 10, 30, 30, 10, 30)), 0);
    const int even[16] = {16, 16, 16, 18, 18, 18, 20, 20, 20, 20, 22, 22, 22, 24, 24, 24};
    for (int c = 0; c < 16; c++) {
        EXPECT_EQ(blue(7, c), even[c]) << c;
        EXPECT_EQ(picture[(c * 16 + 7) * 3 + 1], even[c]) << c;  // green = y, down column 7
    }
}

TEST_F(PatternSample, OutsideSamplesDarkenAndDegenerateCornersFail)
{
    // The right half of the square hangs over the frame edge: those cells
    // count nothing and come out 0; nothing outside the frame is read.
    Frame f(60, 120, 200);
    ASSERT_EQ(sample(f, Quad(10, 10, 110, 10, 110, 110, 10, 110)), 0);
    EXPECT_EQ(blue(8, 3), 200);
    EXPECT_EQ(blue(8, 15), 0);

    // Coinciding or collinear corners have no mapping; far-off and nearly
    // degenerate corners (two coinciding, one folded in) map to huge or
    // non-finite positions.
    const Quad bad[] = {
        Quad(5, 5, 5, 5, 5, 5, 5, 5),
        Quad(0, 0, 10, 10, 20, 20, 30, 30),
    };
    for (int i = 0; i < 2; i++) EXPECT_EQ(sample(f, bad[i]), -1) << i;
    const Quad wild[] = {
        Quad(30, 30, 30, 30, 40, 40, 30, 40),
        Quad(-2000000000, -2000000000, 2000000000, -2000000000, 2000000000, 2000000000, -2000000000,
             2000000000),
        Quad(10, 10, 50, 10, 11, 11, 10, 50),
        Quad(10, 10, 50, 10, 30, 11, 10, 50),
    };
    for (const Quad& q : wild) sample(f, q);

    int id = 99, direction = 99;
    double confidence = 99.0;
    EXPECT_EQ(arPatternIdentify(f.data(), bad[0].x, bad[0].y, bad[0].corners, &id, &direction,
                                &confidence),
              0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(confidence, 0.0);
}

TEST_F(PatternSample, UniformCandidateHasNoContrast)
{
    ASSERT_EQ(arPatternLoad(writePattern("any", randomPicture(4)).c_str()), 0);
    Frame f(80, 80, 255);
    f.fill(10, 10, 70, 70, 128, 128, 128);
    const Quad q(10, 10, 69, 10, 69, 69, 10, 69);
    int id = 99, direction = 99;
    double confidence = 99.0;
    EXPECT_EQ(arPatternIdentify(f.data(), q.x, q.y, q.corners, &id, &direction, &confidence), 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(direction, 0);
    EXPECT_EQ(confidence, -1.0);
}

TEST_F(PatternSample, VectorPathsGiveTheSamePicturesAndMatches)
{
    // Random pictures under random quads, some in perspective, some hanging
    // over the edges, some nearly degenerate, in both grid modes and match
    // modes: every path must give the plain loop's bytes and answers.
    std::mt19937 rng(4242);
    Frame f(200, 150, 0);
    for (uint8_t& b : f.bytes) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(arPatternLoad(writePattern("a", randomPicture(7)).c_str()), 0);
    ASSERT_EQ(arPatternLoad(writePattern("b", randomPicture(8)).c_str()), 1);
    std::uniform_int_distribution<int> coord(-60, 260);
    const std::vector<int> paths = availableLabelPaths();
    // Quads with a sample within rounding of a whole pixel position, where a
    // quotient a bit off picks the neighbouring pixel.
    const Quad onWholePixels[] = {Quad(25, 74, 176, 89, 80, 39, 25, 89),
                                  Quad(185, 22, 133, 22, 148, 39, 38, 22),
                                  Quad(50, 192, 114, 2, 95, 65, 106, 2)};
    for (int half : {0, 1})
        for (int round = 0; round < 303; round++) {
            Quad q(coord(rng), coord(rng), coord(rng), coord(rng), coord(rng), coord(rng),
                   coord(rng), coord(rng));
            if (round % 3 == 0)
                q = Quad(20, 20, 20 + round % 150, 25, 170, 20 + round % 120, 22, 140);
            if (round >= 300) q = onWholePixels[round - 300];
            arLabelHalfMode = half;
            arPatternMatchMode = round % 2;
            Picture first;
            int firstResult = 0, firstId = 0, firstDirection = 0;
            double firstConfidence = 0.0;
            for (int path : paths) {
                ASSERT_EQ(arPathSet(path), 0);
                const int result = sample(f, q);
                int id = 99, direction = 99;
                double confidence = 99.0;
                arPatternMatch(picture.data(), &id, &direction, &confidence);
                if (path == paths[0]) {
                    first = picture;
                    firstResult = result;
                    firstId = id;
                    firstDirection = direction;
                    firstConfidence = confidence;
                    continue;
                }
                const std::string what = "path " + std::to_string(path) + " round " +
                                         std::to_string(round) + " half " + std::to_string(half);
                EXPECT_EQ(result, firstResult) << what;
                EXPECT_EQ(picture, first) << what;
                EXPECT_EQ(id, firstId) << what;
                EXPECT_EQ(direction, firstDirection) << what;
                EXPECT_EQ(confidence, firstConfidence) << what;
            }
        }
    arLabelHalfMode = 0;
    arPatternMatchMode = 0;
    arPathSet(AR_PATH_AUTO);
}

// The square's mapping onto a quadrilateral: its corners land on the
// quadrilateral's, and the fixed-size solve gives the general solver's bits
// (runs are compared by their markers to the last bit); corners all at one
// point or on one line have no mapping.
TEST(PatternMapping, TakesTheCornersWhereTheGeneralSolveDoesAndRefusesDegenerateOnes)
{
    const double square[4][2] = {{100, 100}, {110, 100}, {110, 110}, {100, 110}};
    struct Case {
        const char* name;
        double screen[4][2];
        bool maps;
    };
    const Case cases[] = {
        {"upright", {{10, 10}, {90, 10}, {90, 90}, {10, 90}}, true},
        {"turned and tilted", {{300, 40}, {420, 95}, {380, 230}, {250, 170}}, true},
        {"small, far off the origin",
         {{1900.25, 1400.5}, {1904.75, 1400.25}, {1905, 1404.5}, {1900, 1405}},
         true},
        {"steep perspective", {{0, 0}, {640, 20}, {600, 60}, {40, 470}}, true},
        {"all at one point", {{50, 50}, {50, 50}, {50, 50}, {50, 50}}, false},
        {"all on a line", {{0, 0}, {10, 10}, {20, 20}, {30, 30}}, false},
    };
    for (const Case& c : cases) {
        double m[3][3];
        const int result = arPatternMapping(square, c.screen, m);
        ASSERT_EQ(result == 0, c.maps) << c.name;
        if (!c.maps) continue;
        // The same system through the general inverse and product.
        double aData[64], bData[8], rData[8];
        for (int k = 0; k < 4; k++) {
            const double X = square[k][0], Y = square[k][1], x = c.screen[k][0], y = c.screen[k][1];
            const double row0[8] = {X, Y, 1, 0, 0, 0, -X * x, -Y * x};
            const double row1[8] = {0, 0, 0, X, Y, 1, -X * y, -Y * y};
            std::copy(row0, row0 + 8, aData + 16 * k);
            std::copy(row1, row1 + 8, aData + 16 * k + 8);
            bData[2 * k] = x, bData[2 * k + 1] = y;
        }
        arMat a = {aData, 8, 8}, b = {bData, 8, 1}, r = {rData, 8, 1};
        ASSERT_EQ(arMatInvertInPlace(&a), 0) << c.name;
        ASSERT_EQ(arMatProduct(&r, &a, &b), 0) << c.name;
        for (int e = 0; e < 8; e++)
            EXPECT_EQ(m[e / 3][e % 3], rData[e]) << c.name << ", element " << e;
        for (int k = 0; k < 4; k++) {
            const double X = square[k][0], Y = square[k][1];
            const double w = m[2][0] * X + m[2][1] * Y + 1.0;
            EXPECT_NEAR((m[0][0] * X + m[0][1] * Y + m[0][2]) / w, c.screen[k][0], 1e-7) << c.name;
            EXPECT_NEAR((m[1][0] * X + m[1][1] * Y + m[1][2]) / w, c.screen[k][1], 1e-7) << c.name;
        }
    }
}

}  // namespace
