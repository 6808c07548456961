// Identification by the matched score: letters that resemble each other,
// recorded as a user records patterns, are identified wherever the described
// fit identifies them, and markers never loaded are never taken for one.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "base/path.h"
#include "pattern/identify_precise.h"
#include "pattern/write.h"
#include "precise_fixture.h"
#include "tests/detect/label_paths.h"

namespace precise_test {
namespace {

// Capitals of a 5 x 7 block font, alike on purpose (E F P B R share strokes).
const char* const kLetters[][7] = {
    {"#####", "#....", "#....", "####.", "#....", "#....", "#####"},  // E
    {"#####", "#....", "#....", "####.", "#....", "#....", "#...."},  // F
    {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."},  // P
    {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."},  // B
    {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"},  // R
};
// Five, taken from the table, so a glyph added there is drawn, recorded and loaded without further
// change; only the initialiser of ids below lists its values by hand.
constexpr int kLetterCount = sizeof kLetters / sizeof kLetters[0];

// Draws a glyph black on white into a new picture that the caller must free. The 5 x 7 cells sit
// in a 9 x 9 grid of 8-pixel cells, which leaves one white cell above and below and two on either
// side.
arSynthPicture* glyphPicture(const char* const rows[7])
{
    constexpr int cell = 8, side = 9 * cell;
    arSynthPicture* p = arSynthPictureCreate(side, side);
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            // Shifts the grid so that the margin falls outside the glyph: x = 16 gives column 0, x
            // = 55 column 4 and x = 56 column 5, which is paper. The range tests in the next line
            // must stay ahead of rows[row][col], since they keep margin pixels from indexing
            // outside the table.
            const int row = y / cell - 1, col = x / cell - 2;
            const bool ink = row >= 0 && row < 7 && col >= 0 && col < 5 && rows[row][col] == '#';
            std::fill(p->rgb + (y * side + x) * 3, p->rgb + (y * side + x) * 3 + 3, ink ? 0 : 255);
        }
    return p;
}

// A binary-coded square of another system: a ring of black cells around
// bits x bits random cells.
arSynthPicture* binaryPicture(std::mt19937& random, int bits)
{
    // Four bits give 6 x 6 cells and a picture 72 pixels wide, six bits 8 x 8 cells and 96 pixels.
    // The caller frees the picture.
    const int cells = bits + 2, cell = 12, side = cells * cell;
    arSynthPicture* p = arSynthPictureCreate(side, side);
    std::vector<int> on(cells * cells, 0);
    // Running from 1 to bits leaves the outermost cells at 0, which is the black ring. Each inner
    // cell takes one draw, so the size of the code also decides which numbers the caller's later
    // poses get.
    for (int y = 1; y <= bits; y++)
        for (int x = 1; x <= bits; x++) on[y * cells + x] = static_cast<int>(random() & 1);
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++)
            std::fill(p->rgb + (y * side + x) * 3, p->rgb + (y * side + x) * 3 + 3,
                      on[(y / cell) * cells + x / cell] ? 255 : 0);
    return p;
}

// Advances the caller's generator: adding, dropping or moving a draw changes the frames that
// follow it in the same test, and the counts expected there with them.
double uniform(std::mt19937& random, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(random);
}

// The shadow of something held between the light and the marker: beyond a
// line through the marker's centre at angle, the light falls by depth, over
// an edge three pixels soft.
void castShadow(std::vector<uint8_t>& frame, int width, int height, const arSynthTruth& truth,
                double depth, double angle)
{
    // The centre comes from the observed corners because the shadow is laid over frame pixels,
    // whereas markerAt compares with the ideal ones.
    double cx = 0, cy = 0;
    for (int k = 0; k < 4; k++) cx += truth.observed[k][0] / 4, cy += truth.observed[k][1] / 4;
    const double nx = std::cos(angle), ny = std::sin(angle);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // The normal has length one, so d is a signed distance in pixels, positive on the
            // shadowed side.
            const double d = (x - cx) * nx + (y - cy) * ny;
            // With depth 0.5 the light is 1 up to d = -1.5, 0.75 on the line itself and 0.5 from d
            // = 1.5 on.
            const double light = 1.0 - depth * std::clamp(0.5 + d / 3.0, 0.0, 1.0);
            // The frame is already rendered, so its noise is dimmed along with the light. The
            // fourth byte of the pixel is left as it is.
            uint8_t* p = &frame[(static_cast<size_t>(y) * width + x) * 4];
            for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>(p[c] * light + 0.5);
        }
}

// Fixture in which the five letters are the patterns to match. They are loaded anew for each test
// and freed after it, while the shipped pattern belongs to the suite and is only switched off and
// on again.
class PreciseMatch : public Precise {
protected:
    // The letters recorded from clean frontal frames, the shipped pattern
    // taken out of matching meanwhile.
    void SetUp() override
    {
        // Must come first: it saves the settings before setPrecise changes them and installs the
        // camera that the frames below are drawn with.
        Precise::SetUp();
        arPatternDeactivate(patternId);
        // Recording with the precise mode off gives both modes the same patterns to match. Tests
        // start with it off and switch it themselves.
        setPrecise(0);
        for (int k = 0; k < kLetterCount; k++) {
            letters[k] = glyphPicture(kLetters[k]);
            double pose[3][4];
            // Facing the camera at 350 mm, the marker is about 190 * 300 / 350 = 163 px wide, far
            // larger than in most of the frames tested later.
            arSynthMakePose(0, 0, 0, 0, 0, 350, pose);
            arSynthTruth truth;
            // Clutter could bring squares of its own; on a plain ground the letter is the one
            // marker found, so markers[0] below needs no search by place.
            background = AR_SYNTH_BACKGROUND_PLAIN;
            std::vector<uint8_t> frame = render(pose, 0.0, 0.0, 0.0, &truth, letters[k]);
            arMarker* markers;
            int count;
            ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
            ASSERT_EQ(count, 1);
            const std::string path = scratchPattern("precise_match", k);
            ASSERT_EQ(arPatternWrite(frame.data(), &markers[0], path.c_str()), 0);
            ids[k] = arPatternLoad(path.c_str());
            // Removed before the check of the id, so that a failed load leaves no file behind
            // either. Matching works from the loaded pattern, not from the file.
            std::remove(path.c_str());
            ASSERT_GE(ids[k], 0);
        }
        // The member is read by render, so it goes back to the fixture's default; renderLit sets
        // its own background and does not look at it.
        background = AR_SYNTH_BACKGROUND_CLUTTER;
    }
    // GoogleTest calls this even when an assertion in SetUp stopped it half-way, so it has to cope
    // with letters that were never recorded.
    void TearDown() override
    {
        for (int k = 0; k < kLetterCount; k++) {
            // An id still at -1 marks a letter that never got as far as being loaded.
            if (ids[k] >= 0) arPatternFree(ids[k]);
            arSynthPictureFree(letters[k]);
        }
        // The shipped pattern outlives this test: the next one in the process, and the suite's own
        // clean-up, expect it as it was before SetUp.
        arPatternActivate(patternId);
        Precise::TearDown();
    }

    // Frame with one marker, its light and light slope; the marker found
    // in each mode (null: not found).
    std::vector<uint8_t> renderLit(const double pose[3][4], double blur, double noise, double gain,
                                   double slope, const arSynthPicture* art, int pictureOnly,
                                   uint32_t seed, arSynthTruth* truth)
    {
        // Differs from render in taking a light gain and the pictureOnly flag, and in drawing art
        // as passed, with no fall-back to the fixture's picture.
        std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
        arSynthMarker marker = {art, 80.0, 20.0, {}};
        marker.pictureOnly = pictureOnly;
        std::copy(&pose[0][0], &pose[0][0] + 12, &marker.pose[0][0]);
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.background = AR_SYNTH_BACKGROUND_CLUTTER;
        options.blurSigma = blur;
        options.noiseSigma = noise;
        options.lightGain = gain;
        options.lightGradientX = slope;
        // The opposite sign lets one number slope the light along both axes at once.
        options.lightGradientY = -slope;
        options.seed = seed;
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and
        // cannot stand in a function that returns the frame.
        EXPECT_EQ(arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1,
                                &options, truth),
                  0);
        return frame;
    }

    arSynthPicture* letters[kLetterCount] = {};
    // One -1 per letter. With fewer values than letters the rest would start at 0, which TearDown
    // takes for a loaded pattern.
    int ids[kLetterCount] = {-1, -1, -1, -1, -1};
};

// Runs 15 frames per condition, three of each letter, through both modes. Whatever the plain mode
// gets right the precise mode must get right too, and it may not name anything else in the frame.
TEST_F(PreciseMatch, IdentifiesEveryLetterTheDescribedFitIdentifiesAndNoOtherOne)
{
    struct Condition {
        const char* name;
        // Distances are in millimetres, tilt is the largest angle in degrees, and shadow is the
        // share of light lost, 0 for none. Gain and shadow multiply: 0.6 with 0.45 leaves 0.6 *
        // 0.55 = 0.33 of the light on the dark side.
        double nearest, farthest, tilt, blur, noise, gain, slope, shadow;
    };
    // Marker widths: 300 mm about 190 px, 1200 mm about 47 px.
    const Condition conditions[] = {
        {"mild", 300, 700, 40, 0.5, 2, 1.0, 0.0, 0},
        {"small", 900, 1300, 30, 0.5, 2, 1.0, 0.0, 0},
        {"blurred", 400, 900, 30, 1.8, 3, 1.0, 0.0, 0},
        {"dark and uneven", 400, 900, 30, 0.8, 4, 0.45, 0.4, 0},
        {"tilted", 400, 800, 60, 0.8, 3, 1.0, 0.2, 0},
        {"hard", 700, 1200, 50, 1.5, 7, 0.6, 0.3, 0},
        // A shadow's edge across the picture: no plane through border and margin follows it.
        {"shadow across", 400, 900, 30, 0.8, 4, 0.9, 0.0, 0.5},
        {"shadow, small and dark", 700, 1100, 40, 1.0, 5, 0.6, 0.2, 0.45},
        // Paper cut off by the sensor, the greys between ink and paper squeezed.
        {"over-exposed", 600, 1100, 50, 1.0, 6, 1.4, 0.2, 0},
    };
    // One generator serves all conditions in turn, so inserting or reordering a condition gives
    // those after it other frames.
    std::mt19937 random(23);
    for (const Condition& c : conditions) {
        int described = 0, precise = 0;
        for (int n = 0; n < 15; n++) {
            const int letter = n % kLetterCount;
            double pose[3][4];
            // The tilt is shared out between two rotations by a random axis, which keeps the whole
            // near the drawn angle: 40 degrees at an axis of 45 degrees become about 28 and 28.
            const double tilt = uniform(random, 0, c.tilt) * kDeg,
                         axis = uniform(random, 0, 2 * kPi);
            const double distance = uniform(random, c.nearest, c.farthest);
            // Sideways shifts grow with the distance, so the marker stays within the same part of
            // the view: 0.2 is 60 mm at 300 mm and 240 mm at 1200 mm.
            arSynthMakePose(tilt * std::cos(axis), tilt * std::sin(axis),
                            uniform(random, 0, 2 * kPi), uniform(random, -0.2, 0.2) * distance,
                            uniform(random, -0.15, 0.15) * distance, distance, pose);
            arSynthTruth truth;
            std::vector<uint8_t> frame =
                renderLit(pose, c.blur, c.noise, c.gain, c.slope, letters[letter], 0,
                          static_cast<uint32_t>(n), &truth);
            if (c.shadow > 0)
                castShadow(frame, camera.width, camera.height, truth, c.shadow,
                           uniform(random, 0, 2 * kPi));
            bool right[2] = {false, false};
            for (int mode = 0; mode < 2; mode++) {
                setPrecise(mode);
                arMarker* markers;
                int count;
                ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
                const arMarker* here = markerAt(markers, count, truth);
                // Right means found in its place, with the letter's id and with the true turn; a
                // correct id turned by a quarter counts as a miss.
                right[mode] = here && here->patternId == ids[letter] &&
                              here->direction == arSynthTrueDirection(here->corners, &truth);
                // Looks at every marker of the precise run, clutter included: an id is allowed
                // only on the drawn marker, and only if right[1], set just above, holds. A wrong
                // name in the plain mode merely counts as a miss.
                for (int i = 0; i < count && mode == 1; i++) {
                    EXPECT_TRUE(markers[i].patternId < 0 || (&markers[i] == here && right[1]))
                        << c.name << ", frame " << n << ": id " << markers[i].patternId;
                }
            }
            described += right[0];
            precise += right[1];
            // Fails only where the plain mode is right and the precise mode is not; a frame missed
            // by both passes here and is left to the counts below.
            EXPECT_TRUE(right[1] || !right[0])
                << c.name << ", frame " << n << ": only the described fit identifies it";
        }
        EXPECT_GE(precise, described) << c.name;
        // At most two misses in 15. Without this floor a precise mode that failed together with
        // the plain one would pass.
        EXPECT_GE(precise, 13) << c.name;
    }
}

// A second look from other corners asks which pattern and turn the first
// look fitted best, also when the rules refused them: read off corners drawn
// in or out by 2-4 px, a marker fits its own pattern worse until it is
// refused, and the scores still name it, as the plain call decides.
TEST_F(PreciseMatch, RefusedLooksStillNameTheirBestFit)
{
    struct Case {
        double scale;  // of the true corners about their centre
        bool accepted;
    };
    const Case cases[] = {{1.0, true}, {0.9, false}, {0.87, false}, {1.06, false}, {1.09, false}};
    double pose[3][4];
    arSynthMakePose(20 * kDeg, -10 * kDeg, 0.3, 30, -20, 900, pose);
    arSynthTruth truth;
    // The letter B, which shares strokes with E, P and R, so there are close rivals among the
    // loaded patterns.
    const int letter = 3;
    std::vector<uint8_t> frame = renderLit(pose, 1.2, 6.0, 0.8, 0.2, letters[letter], 0, 5, &truth);
    setPrecise(1);
    // The limits are read from the settings in force, not written out here, so the calls below use
    // the values the library runs with.
    const arSettings& s = arSettingsInForce();
    double cx = 0, cy = 0;
    for (int k = 0; k < 4; k++) cx += truth.ideal[k][0] / 4, cy += truth.ideal[k][1] / 4;
    // The corners built below keep the truth's order, only scaled about the centre, so this one
    // turn is right for every case.
    const int turn = arSynthTrueDirection(truth.ideal, &truth);
    for (const Case& c : cases) {
        double corners[4][2];
        for (int k = 0; k < 4; k++) {
            // At 900 mm the marker is about 63 px wide, so a side lies some 32 px from the centre:
            // scale 0.87 moves it in by about 4 px, 1.06 out by about 2 px.
            corners[k][0] = cx + c.scale * (truth.ideal[k][0] - cx);
            corners[k][1] = cy + c.scale * (truth.ideal[k][1] - cy);
        }
        int id, direction, scoredId, scoredDirection;
        double confidence, scoredConfidence;
        arPatternMatchScores whole;
        arPatternIdentifyMatched(frame.data(), camera.distortion, corners, s.preciseAccept,
                                 s.preciseOtherLead, s.preciseTurnLead, &id, &direction,
                                 &confidence);
        // Same input as the call before; asking for the scores as well must change neither the
        // decision nor a single bit of the confidence.
        arPatternIdentifyMatchedScored(frame.data(), camera.distortion, corners, s.preciseAccept,
                                       s.preciseOtherLead, s.preciseTurnLead, &scoredId,
                                       &scoredDirection, &scoredConfidence, &whole);
        EXPECT_EQ(id, c.accepted ? ids[letter] : -1) << c.scale;
        EXPECT_EQ(scoredId, id) << c.scale;
        EXPECT_EQ(scoredDirection, direction) << c.scale;
        EXPECT_EQ(scoredConfidence, confidence) << c.scale;
        // Checked for refused cases too: id is -1 there, while the scores still carry the letter
        // and its turn.
        EXPECT_EQ(whole.patternId, ids[letter]) << c.scale;
        EXPECT_EQ(whole.direction, turn) << c.scale;
        EXPECT_EQ(whole.best, confidence) << c.scale;
        // This holds in the four refused cases as well, so a best score above preciseAccept does
        // not by itself bring an id.
        EXPECT_GT(whole.best, s.preciseAccept) << c.scale;  // near acceptance, not far from it
    }
}

TEST_F(PreciseMatch, StrangersAreNeverTakenForALetter)
{
    setPrecise(1);
    std::mt19937 random(31);
    int found = 0, frames = 0;
    // Kind repeats every three frames and hardness every two, so each kind is seen both mild and
    // hard, and ten frames of each kind get the shadow.
    for (int n = 0; n < 90; n++) {  // from 60 on, a shadow's edge across each
        const int kind = n % 3;     // a picture never loaded, a 4 x 4 code, a 6 x 6 code
        // The number 900 + n differs from frame to frame, so no gallery picture is asked for
        // twice.
        arSynthPicture* art = kind == 0 ? arSynthGalleryPicture(900 + n, 64)
                                        : binaryPicture(random, kind == 1 ? 4 : 6);
        ASSERT_NE(art, nullptr);
        const bool hard = n % 2 == 1;
        double pose[3][4];
        const double distance = uniform(random, hard ? 700 : 300, hard ? 1200 : 700);
        arSynthMakePose(uniform(random, -40, 40) * kDeg, uniform(random, -40, 40) * kDeg,
                        uniform(random, 0, 2 * kPi), uniform(random, -0.2, 0.2) * distance,
                        uniform(random, -0.15, 0.15) * distance, distance, pose);
        arSynthTruth truth;
        // The coded squares carry their black ring inside the picture and are drawn with
        // pictureOnly set; the gallery pictures are drawn without it.
        std::vector<uint8_t> frame =
            renderLit(pose, hard ? 1.6 : 0.5, hard ? 7.0 : 2.0, hard ? 0.6 : 1.0, hard ? 0.3 : 0.0,
                      art, kind == 0 ? 0 : 1, static_cast<uint32_t>(n), &truth);
        // The angle comes from n and not from the generator, so the shadow takes no draw away from
        // the poses.
        if (n >= 60) castShadow(frame, camera.width, camera.height, truth, 0.5, n * 0.7);
        // The frame now holds the pixels, and nothing below needs the picture.
        arSynthPictureFree(art);
        arMarker* markers;
        int count;
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        frames++;
        found += markerAt(markers, count, truth) != nullptr;
        for (int i = 0; i < count; i++) EXPECT_EQ(markers[i].patternId, -1) << "stranger " << n;
    }
    // At least 67 of the 90 must be found. Otherwise the test would also pass if detection
    // returned no markers at all.
    EXPECT_GE(found, frames * 3 / 4);  // they are found, just not identified
}

TEST_F(PreciseMatch, LookAlikesOfALoadedLetterAreNeverIdentified)
{
    // Each differs from a loaded letter by one stroke: C from E, D from B.
    const char* const kLookAlikes[][7] = {
        {"#####", "#....", "#....", "#....", "#....", "#....", "#####"},  // C
        {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."},  // D
    };
    setPrecise(1);
    // Shared by both glyphs, so D is seen in other poses than C.
    std::mt19937 random(77);
    for (const auto& glyph : kLookAlikes) {
        arSynthPicture* art = glyphPicture(glyph);
        int found = 0;
        for (int n = 0; n < 16; n++) {
            const bool hard = n % 2 == 1;
            double pose[3][4];
            const double distance = uniform(random, hard ? 700 : 300, hard ? 1200 : 800);
            arSynthMakePose(uniform(random, -40, 40) * kDeg, uniform(random, -40, 40) * kDeg,
                            uniform(random, 0, 2 * kPi), uniform(random, -0.2, 0.2) * distance,
                            uniform(random, -0.15, 0.15) * distance, distance, pose);
            arSynthTruth truth;
            std::vector<uint8_t> frame =
                renderLit(pose, hard ? 1.4 : 0.5, hard ? 6.0 : 2.0, hard ? 0.6 : 1.0,
                          hard ? 0.3 : 0.0, art, 0, static_cast<uint32_t>(n), &truth);
            arMarker* markers;
            int count;
            ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
            found += markerAt(markers, count, truth) != nullptr;
            // Row 3 is the one row in which each glyph differs from its loaded letter, so printing
            // it tells the two apart in a failure: "#...." is C, "#...#" is D.
            for (int i = 0; i < count; i++)
                EXPECT_EQ(markers[i].patternId, -1) << glyph[3] << ", frame " << n;
        }
        // Half of the 16 frames are hard, so 12 cannot be reached from the mild ones alone: at
        // least four hard ones must be found too.
        EXPECT_GE(found, 12);
        arSynthPictureFree(art);
    }
}

TEST_F(PreciseMatch, ScoresRefuseWhatCannotBeMatched)
{
    arPatternMatchScores s;
    // All four corners lie on one line, so they enclose no area that a pattern could be laid over.
    const double line[4][2] = {{10, 10}, {20, 20}, {30, 30}, {40, 40}};
    std::vector<uint8_t> flat(static_cast<size_t>(camera.width) * camera.height * 4, 120);
    const double square[4][2] = {{200, 150}, {300, 150}, {300, 250}, {200, 250}};
    // A refused look must also clear the result: patternId is expected at -1, not at whatever the
    // struct held before.
    EXPECT_EQ(arPatternScoreMatched(flat.data(), camera.distortion, line, &s), -1);
    EXPECT_EQ(s.patternId, -1);
    EXPECT_EQ(arPatternScoreMatched(flat.data(), camera.distortion, square, &s),
              -1);  // no contrast
    EXPECT_EQ(arPatternScoreMatched(nullptr, camera.distortion, square, &s), -1);
    EXPECT_EQ(arPatternScoreMatched(flat.data(), camera.distortion, square, nullptr), -1);
    int id, dir;
    double confidence;
    // The same flat square that makes the scoring call return -1 is no error here: the call
    // returns 0 and gives its answer, no pattern, through id and direction.
    EXPECT_EQ(arPatternIdentifyMatched(flat.data(), camera.distortion, square, 0.7, 2.0, 1.5, &id,
                                       &dir, &confidence),
              0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(dir, -1);
    // A square partly off the frame is scored from what is in view, never read beyond it.
    const double edge[4][2] = {{-40, -40}, {60, -40}, {60, 60}, {-40, 60}};
    // The square runs from -40 to 60 on both axes, so only 60 x 60 of its 100 x 100 pixels are in
    // view. The call must still succeed, and the flat grey must still give no id.
    EXPECT_EQ(arPatternIdentifyMatched(flat.data(), camera.distortion, edge, 0.7, 2.0, 1.5, &id,
                                       &dir, &confidence),
              0);
    EXPECT_EQ(id, -1);
}

TEST_F(PreciseMatch, VectorPathsGiveTheSameMarkersAndScores)
{
    // Letters near and far, tilted, blurred, dim (retried), under a shadow's edge (both
    // light models scored) and partly off the frame; the scores also at
    // corners pushed off the marker. Every path must give the portable
    // path's markers and scores to the last bit.
    const std::vector<int> paths = availableLabelPaths();
    std::mt19937 random(57);
    setPrecise(1);
    for (int n = 0; n < 12; n++) {
        double pose[3][4];
        const double distance = uniform(random, 300, 1100), tilt = uniform(random, 0, 50) * kDeg;
        // In the last frame the marker is pushed sideways by 0.45 of its distance, three times the
        // usual limit, to carry it over the frame's edge.
        const double shift = n == 11 ? 0.45 : uniform(random, -0.15, 0.15);
        arSynthMakePose(tilt, 0.5 * tilt, uniform(random, 0, 2 * kPi), shift * distance,
                        uniform(random, -0.1, 0.1) * distance, distance, pose);
        arSynthTruth truth;
        // The remainders mix the conditions: frame 1 is dim, frame 9 dim and blurred, frame 5 dim
        // and under the shadow, where 0.4 * 0.5 = 0.2 of the light is left.
        std::vector<uint8_t> frame =
            renderLit(pose, n % 3 == 0 ? 1.5 : 0.6, 3, n % 4 == 1 ? 0.4 : 1.0, 0.2,
                      letters[n % kLetterCount], 0, static_cast<uint32_t>(n + 1), &truth);
        if (n % 3 == 2)
            castShadow(frame, camera.width, camera.height, truth, 0.5, uniform(random, 0, 2 * kPi));
        // Drawn once per frame, ahead of the loop over the paths, so that all paths score the very
        // same corners.
        double nudge[4][2];
        for (auto& c : nudge) c[0] = uniform(random, -3, 3), c[1] = uniform(random, -3, 3);
        std::vector<arMarker> first;
        std::vector<arPatternMatchScores> firstScores;
        for (int path : paths) {
            ASSERT_EQ(arPathSet(path), 0);
            arMarker* markers;
            int count;
            ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
            // Copied out because the first path's markers are compared after further detections
            // have run.
            std::vector<arMarker> found(markers, markers + count);
            std::vector<arPatternMatchScores> scores;
            for (const arMarker& m : found)
                for (int nudged = 0; nudged < 2; nudged++) {
                    double corners[4][2];
                    // The first round uses the corners as found, the second adds the nudge, so
                    // each marker gives two entries in scores.
                    for (int k = 0; k < 4; k++)
                        for (int a = 0; a < 2; a++)
                            corners[k][a] = m.corners[k][a] + nudged * nudge[k][a];
                    arPatternMatchScores s;
                    arPatternScoreMatched(frame.data(), camera.distortion, corners, &s);
                    scores.push_back(s);
                }
            // The first path in the list sets the reference, so the comparison is with the
            // portable path only as long as that one is listed first.
            if (path == paths[0]) {
                first = found;
                firstScores = scores;
                continue;
            }
            const std::string what =
                "path " + std::to_string(path) + ", frame " + std::to_string(n);
            // Has to stop the test on a mismatch, since the loops below index first with the same
            // i. Equal marker counts also make the score lists equally long, at two entries per
            // marker.
            ASSERT_EQ(found.size(), first.size()) << what;
            for (size_t i = 0; i < found.size(); i++) {
                EXPECT_EQ(found[i].patternId, first[i].patternId) << what;
                EXPECT_EQ(found[i].direction, first[i].direction) << what;
                EXPECT_EQ(found[i].confidence, first[i].confidence) << what;
                for (int k = 0; k < 4; k++)
                    for (int a = 0; a < 2; a++)
                        EXPECT_EQ(found[i].corners[k][a], first[i].corners[k][a]) << what;
            }
            for (size_t i = 0; i < scores.size(); i++) {
                const arPatternMatchScores &s = scores[i], &f = firstScores[i];
                EXPECT_EQ(s.patternId, f.patternId) << what;
                EXPECT_EQ(s.direction, f.direction) << what;
                // Both lists must name the same fields in the same order, as they are compared by
                // position. A field added to the struct goes unchecked until it is added to both.
                const double got[] = {s.best, s.turn, s.other, s.blur, s.patch, s.noise, s.clipped};
                const double want[] = {f.best,  f.turn,  f.other,  f.blur,
                                       f.patch, f.noise, f.clipped};
                for (size_t k = 0; k < sizeof got / sizeof got[0]; k++)
                    EXPECT_EQ(got[k], want[k]) << what << ", score field " << k;
            }
        }
    }
    // Hands the choice of path back to the library, so that the last forced one does not stay on
    // for later tests in this process.
    arPathSet(AR_PATH_AUTO);
}

}  // namespace
}  // namespace precise_test
