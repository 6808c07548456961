// Pattern table: slots, file reading, stored templates and the basis.
#include <cmath>
#include <string>

#include "pattern_fixture.h"

namespace {

// Exercises the global pattern table through its public calls and then reads arPatternTable
// directly to see what each call left behind. Tests write text files of 3072 numbers, load them,
// and check the returned slot, the counters, the stored templates and their norms. Since the table
// and the mode flags are process-wide, the fixture empties and resets them around each test, and
// expected slot numbers rely on that empty start. The last test goes on from stored templates to
// the basis and to a match that uses it.
class PatternTable : public testing::Test {
protected:
    void SetUp() override { clearPatternTable(); }
    void TearDown() override { clearPatternTable(); }
    // Written while the fixture is constructed, before SetUp runs, so each test finds the file
    // ready.
    std::string good = writePattern("good", randomPicture(1));
};

// Ends a capture that CaptureStdout must have begun; the flush pushes out text still buffered in
// stdout so it counts as captured.
std::string captured()
{
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST_F(PatternTable, SlotsAreTakenLowestFirstAndReused)
{
    EXPECT_EQ(arPatternLoad(good.c_str()), 0);
    EXPECT_EQ(arPatternLoad(good.c_str()), 1);
    EXPECT_EQ(arPatternFree(0), 1);
    EXPECT_EQ(arPatternTable.patternCount, 1);
    EXPECT_EQ(arPatternFree(0), -1);
    // Slot 1 is still taken, so the freed slot 0 is the lowest empty one and is filled again.
    EXPECT_EQ(arPatternLoad(good.c_str()), 0);
    EXPECT_EQ(arPatternTable.patternCount, 2);

    // Deactivation keeps the slot counted; empty or foreign ids are refused.
    EXPECT_EQ(arPatternDeactivate(1), 1);
    EXPECT_EQ(arPatternTable.slotState[1], AR_PATTERN_INACTIVE);
    EXPECT_EQ(arPatternTable.patternCount, 2);
    EXPECT_EQ(arPatternActivate(1), 1);
    EXPECT_EQ(arPatternTable.slotState[1], AR_PATTERN_ACTIVE);
    // Slot 2 was never filled here, because the third load went back into slot 0.
    for (int id : {2, -1, 50}) {
        EXPECT_EQ(arPatternActivate(id), -1) << id;
        EXPECT_EQ(arPatternDeactivate(id), -1) << id;
        EXPECT_EQ(arPatternFree(id), -1) << id;
    }
    EXPECT_EQ(arPatternTable.patternCount, 2);
}

TEST_F(PatternTable, FullTableRefusesSilently)
{
    for (int i = 0; i < AR_PATTERN_MAX; i++) ASSERT_EQ(arPatternLoad(good.c_str()), i);
    testing::internal::CaptureStdout();
    EXPECT_EQ(arPatternLoad("no/such/file"), -1);  // full before the file is even tried
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(arPatternTable.patternCount, AR_PATTERN_MAX);
}

TEST_F(PatternTable, BadFilesPrintTheirMessageAndLeaveTheSlotEmpty)
{
    std::string values3071;
    // One value short of the 4 orientations x 3 channels x 256 cells a file must hold.
    for (int i = 0; i < 3071; i++) values3071 += "12\n";
    std::string garbage = "1 2 3 x";
    std::string huge;
    // The count is right at 3072, so only the sixth value, too big even for 64 bits, can make the
    // read fail.
    for (int i = 0; i < 3072; i++) huge += i == 5 ? "99999999999999999999 " : "7 ";
    const std::string missing = scratchPath("absent");
    const struct {
        std::string path, message;
    } cases[] = {
        {missing, "\"" + missing + "\" not found!!\n"},
        {writeText("short", values3071), "Pattern Data read error!!\n"},
        {writeText("garbage", garbage), "Pattern Data read error!!\n"},
        {writeText("huge", huge), "Pattern Data read error!!\n"},
        {writeText("empty", ""), "Pattern Data read error!!\n"},
    };
    // Takes slot 0, so each failing load below would have landed in slot 1, which must stay empty
    // and usable.
    ASSERT_EQ(arPatternLoad(good.c_str()), 0);
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(arPatternLoad(c.path.c_str()), -1) << c.path;
        EXPECT_EQ(captured(), c.message) << c.path;
        EXPECT_EQ(arPatternTable.patternCount, 1);
        EXPECT_EQ(arPatternTable.slotState[1], AR_PATTERN_EMPTY);
    }
    EXPECT_EQ(arPatternLoad(good.c_str()), 1);
}

TEST_F(PatternTable, StoresInvertedMeanRemovedTemplates)
{
    // All values equal: nothing but the mean, so zero templates and the 1e-7 norms.
    std::string equal;
    // Inverted, each value is 255 - 90 = 165, which equals the mean, so 0 remains.
    for (int i = 0; i < 3072; i++) equal += "90 ";
    int id = arPatternLoad(writeText("equal", equal).c_str());
    ASSERT_EQ(id, 0);
    for (int q = 0; q < 4; q++) {
        EXPECT_EQ(arPatternTable.colourNorm[id][q], 1e-7);
        EXPECT_EQ(arPatternTable.greyNorm[id][q], 1e-7);
        for (int e = 0; e < 768; e++) ASSERT_EQ(arPatternTable.colourTemplate[id][q][e], 0);
        for (int e = 0; e < 256; e++) ASSERT_EQ(arPatternTable.greyTemplate[id][q][e], 0);
    }

    // 300 is taken as it stands: 255 - 300 = -45, and the mean -45/768
    // truncates toward zero, so -45 stays.
    std::string over = "300";
    // The other values invert to 0, so -45 is the whole sum. The grey entry is (-45 + 0 + 0) / 3 =
    // -15, and orientation 1, all 255, is flat.
    for (int i = 1; i < 3072; i++) over += " 255";
    id = arPatternLoad(writeText("over", over).c_str());
    ASSERT_EQ(id, 1);
    EXPECT_EQ(arPatternTable.colourTemplate[id][0][0], -45);
    EXPECT_EQ(arPatternTable.greyTemplate[id][0][0], -15);
    EXPECT_DOUBLE_EQ(arPatternTable.colourNorm[id][0], 45.0);
    EXPECT_EQ(arPatternTable.colourNorm[id][1], 1e-7);

    // Blue dark, green and red white: the grey template loses the colour mean
    // (85), not a grey mean, and comes out flat.
    std::string blue;
    for (int q = 0; q < 4; q++)
        for (int c = 0; c < 3; c++)
            for (int e = 0; e < 256; e++) blue += c == 0 ? "0 " : "255 ";
    // Inverted, blue is 255 and the others 0, so the mean is 255 / 3 = 85: blue keeps 170, green
    // and red -85. Each grey cell is also 255 / 3 = 85, which leaves 0.
    id = arPatternLoad(writeText("blue", blue).c_str());
    ASSERT_EQ(id, 2);
    EXPECT_EQ(arPatternTable.colourTemplate[id][3][0], 170);
    EXPECT_EQ(arPatternTable.colourTemplate[id][3][1], -85);
    EXPECT_EQ(arPatternTable.colourTemplate[id][3][767], -85);
    EXPECT_DOUBLE_EQ(arPatternTable.colourNorm[id][3],
                     std::sqrt(256.0 * 170 * 170 + 512.0 * 85 * 85));
    EXPECT_EQ(arPatternTable.greyTemplate[id][3][255], 0);
    EXPECT_EQ(arPatternTable.greyNorm[id][3], 1e-7);
}

TEST_F(PatternTable, BasisIsBuiltOnFreeWithFourOrMorePatterns)
{
    std::string paths[6];
    for (int i = 0; i < 6; i++)
        paths[i] = writePattern("basis" + std::to_string(i), randomPicture(10 + i));

    for (int i = 0; i < 3; i++) ASSERT_EQ(arPatternLoad(paths[i].c_str()), i);
    EXPECT_EQ(arPatternTable.basisReady, 0);  // loading never builds it
    ASSERT_EQ(arPatternFree(2), 1);
    EXPECT_EQ(arPatternTable.basisReady, 0);  // two left

    // Slot 2 was just freed, so the loads fill slots 2 to 5 in order and six patterns are held.
    for (int i = 2; i < 6; i++) ASSERT_EQ(arPatternLoad(paths[i].c_str()), i);
    EXPECT_EQ(arPatternTable.basisReady, 0);
    // Five patterns remain, enough for this free to build the basis.
    ASSERT_EQ(arPatternFree(5), 1);
    ASSERT_EQ(arPatternTable.basisReady, 1);
    EXPECT_GE(arPatternTable.basisCount, 1);
    EXPECT_LE(arPatternTable.basisCount, 10);

    // Components are unit vectors; coefficients are projections of the
    // normalised templates.
    for (int k = 0; k < arPatternTable.basisCount; k++) {
        double length = 0.0;
        for (int e = 0; e < 768; e++)
            length += arPatternTable.basisVectors[k][e] * arPatternTable.basisVectors[k][e];
        EXPECT_NEAR(length, 1.0, 1e-9);
    }
    double projection = 0.0;
    for (int e = 0; e < 768; e++)
        projection += arPatternTable.colourTemplate[3][2][e] * arPatternTable.basisVectors[0][e];
    EXPECT_NEAR(arPatternTable.basisCoefficients[3][2][0],
                projection / arPatternTable.colourNorm[3][2], 1e-12);

    // Basis matching picks the pattern and orientation shown.
    arPatternBasisMode = 1;
    // Seed 13 is the picture in slot 3 (10 + 3), and writePattern stores its single quarter turn
    // as orientation 1.
    Picture shown = quarterTurn(randomPicture(13));
    int id, direction;
    double confidence;
    EXPECT_EQ(arPatternMatch(shown.data(), &id, &direction, &confidence), 0);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(direction, 1);
    EXPECT_NEAR(confidence, 1.0, 1e-9);
}

}  // namespace
