// Recording a pattern file from a candidate of the most recent extraction.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "detect/square.h"
#include "pattern/write.h"
#include "pattern_fixture.h"

namespace {

// Checks that a pattern file written from a detected square has the exact text layout, holds the
// sampled pixels and is recognised again once loaded. The tests share global state: the candidate
// table with its count, and the pattern table, which the fixture fills or clears before each test
// and empties afterwards. Most tests use hand-made candidates and a marker matched to one by area
// and centre; the last runs real detection and passes an entry of its result table.
class PatternWrite : public testing::Test {
protected:
    void SetUp() override
    {
        clearPatternTable();
        // A file left by an earlier test would break the check that a refused write creates none.
        remove(path.c_str());
        // A 64-pixel marker: black border, interior of coloured 5 x 5 blocks.
        std::mt19937 random(7);
        frame.fill(20, 20, 84, 84, 0, 0, 0);
        // Seven steps per side: the blocks start at 36, 41 and so on to 66, and the last is cut to
        // two pixels by the limit of 68.
        for (int y = 36; y < 68; y += 5)
            for (int x = 36; x < 68; x += 5)
                frame.fill(x, y, std::min(x + 5, 68), std::min(y + 5, 68), random() % 256,
                           random() % 256, random() % 256);
        // Candidate 1 is the marker; candidate 0 another square elsewhere.
        putCandidate(0, 500, 5.0, 5.0);
        putCandidate(1, 4096, 51.5, 51.5);
        arSquareCount = 2;
        marker.area = 4096;
        marker.centre[0] = 51.5;
        marker.centre[1] = 51.5;
    }
    void TearDown() override
    {
        clearPatternTable();
        arSquareCount = 0;
    }
    void putCandidate(int slot, int area, double cx, double cy)
    {
        arSquareCandidate& c = arSquareTable[slot];
        // Corner pixels are inclusive, so 20 to 83 spans 64 pixels with its centre at 51.5. The
        // fifth point repeats the first to close the outline. Both slots get this same outline, so
        // only area and centre tell them apart.
        const int32_t xs[5] = {20, 83, 83, 20, 20}, ys[5] = {20, 20, 83, 83, 20};
        c.area = area;
        c.centre[0] = cx;
        c.centre[1] = cy;
        c.pointCount = 5;
        for (int i = 0; i < 5; i++) {
            c.pointX[i] = xs[i];
            c.pointY[i] = ys[i];
            c.cornerIndex[i] = i;
        }
    }
    Frame frame = Frame(104, 104, 255);
    arMarker marker = {};
    std::string path = scratchPath("written");
};

TEST_F(PatternWrite, FileLayoutIsFixedWidthRowsWithOrientationBreaks)
{
    ASSERT_EQ(arPatternWrite(frame.data(), &marker, path.c_str()), 0);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Four orientations of three channels with 16 rows each, plus one blank line per orientation:
    // 4 * (3 * 16 + 1) = 196.
    ASSERT_EQ(lines.size(), 196u);
    for (size_t i = 0; i < lines.size(); i++) {
        if (i % 49 == 48) {
            EXPECT_EQ(lines[i], "") << i;
        } else {
            ASSERT_EQ(lines[i].size(), 64u) << i;
            for (int field = 0; field < 16; field++) {
                const std::string text = lines[i].substr(field * 4, 4);
                const int value = std::atoi(text.c_str());
                char printed[8];
                // Printing the parsed number again catches wrong padding or alignment that atoi
                // would accept, such as "007 " for 7.
                snprintf(printed, sizeof printed, "%4d", value);
                EXPECT_EQ(text, printed) << i << ": " << lines[i];
                EXPECT_TRUE(value >= 0 && value <= 255) << i << ": " << lines[i];
            }
        }
    }
    // Plain sampled values, orientation 1 (started at corner 3), green channel
    // after the 16 blue rows, in row order.
    const arSquareCandidate& c = arSquareTable[1];
    const int32_t order[4] = {c.cornerIndex[3], c.cornerIndex[0], c.cornerIndex[1],
                              c.cornerIndex[2]};
    Picture expected(768);
    ASSERT_EQ(arPatternSample(frame.data(), c.pointX, c.pointY, order, expected.data()), 0);
    for (int row = 0; row < 16; row++) {
        std::string line;
        for (int col = 0; col < 16; col++) {
            char field[8];
            // Samples are interleaved by channel, three per cell, so offset 1 picks green.
            snprintf(field, sizeof field, "%4d", expected[(row * 16 + col) * 3 + 1]);
            line += field;
        }
        EXPECT_EQ(lines[49 + 16 + row], line) << row;
    }
}

TEST_F(PatternWrite, RoundTripIdentifiesTheMarkerFacingDirectionTwo)
{
    ASSERT_EQ(arPatternWrite(frame.data(), &marker, path.c_str()), 0);
    const int slot = arPatternLoad(path.c_str());
    ASSERT_EQ(slot, 0);
    const arSquareCandidate& c = arSquareTable[1];
    for (int turn = 0; turn < 4; turn++) {
        const int32_t order[4] = {c.cornerIndex[turn], c.cornerIndex[(turn + 1) % 4],
                                  c.cornerIndex[(turn + 2) % 4], c.cornerIndex[(turn + 3) % 4]};
        // 99 is neither a valid slot here nor a direction, so outputs left unwritten fail the
        // checks.
        int id = 99, direction = 99;
        double confidence = 0.0;
        arPatternIdentify(frame.data(), c.pointX, c.pointY, order, &id, &direction, &confidence);
        EXPECT_EQ(id, slot);
        // Starting one corner later raises the direction by one, wrapping at four: turn 3 gives 5
        // % 4 = 1.
        EXPECT_EQ(direction, (2 + turn) % 4) << turn;
        EXPECT_NEAR(confidence, 1.0, 1e-9) << turn;
    }
}

TEST_F(PatternWrite, RefusesMarkersWithoutExactCandidate)
{
    arMarker moved = marker;
    // Even this tiny shift changes the stored double, so the lookup must compare for equality
    // without a tolerance.
    moved.centre[1] += 1e-9;
    arMarker resized = marker;
    resized.area += 1;
    for (const arMarker& m : {moved, resized}) {
        EXPECT_EQ(arPatternWrite(frame.data(), &m, path.c_str()), -1);
        EXPECT_FALSE(std::ifstream(path).good());
    }
    arSquareCount = 1;  // the marker's candidate is beyond the count
    EXPECT_EQ(arPatternWrite(frame.data(), &marker, path.c_str()), -1);
    arSquareCount = 2;
    // With the count restored the candidate matches again, leaving the missing directory as the
    // cause of failure.
    EXPECT_EQ(arPatternWrite(frame.data(), &marker, (testing::TempDir() + "no/such/dir/p").c_str()),
              -1);
}

}  // namespace

TEST_F(PatternWrite, AnEntryOfDetectionsTableIsWrittenFromTheCandidateItCameFrom)
{
    const double lens[4] = {52.0, 52.0, 0.0, 1.0};  // no distortion
    std::copy(lens, lens + 4, arCurrentCamera.distortion);
    arMarker* markers = nullptr;
    int count = 0;
    ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
    ASSERT_EQ(count, 1);
    // Moved in place (as a frame history may move it), the entry still names
    // its candidate; a copy of it is looked up by area and centre and is not found.
    markers[0].centre[1] += 0.25;
    const arMarker copy = markers[0];
    EXPECT_EQ(arPatternWrite(frame.data(), &copy, path.c_str()), -1);
    ASSERT_EQ(arPatternWrite(frame.data(), &markers[0], path.c_str()), 0);
    const int slot = arPatternLoad(path.c_str());
    ASSERT_EQ(slot, 0);
    // The pattern is loaded by now, so this second detection can identify the same marker.
    ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(markers[0].patternId, slot);
    EXPECT_NEAR(markers[0].confidence, 1.0, 1e-9);
}
