/*
 * Checks the record that gathers the detector's tunable values: its defaults, its accepted ranges,
 * and its link to the global switches of the modules. arSettingsSet checks a record and writes it
 * out to those switches, and arSettingsGet reads them back. As this state is shared by the whole
 * process, each test that sets values holds a SettingsGuard. The last test goes through detection
 * itself to show that the area limits take effect.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "detect/detect.h"
#include "detect/label.h"
#include "frames.h"
#include "pattern/identify.h"
#include "pose/refine.h"

namespace {

// Has to be declared before the first arSettingsSet of a test. The destructor also runs when an
// ASSERT leaves the test early, so later tests start from the same values.
struct SettingsGuard {
    arSettings saved;
    SettingsGuard() { arSettingsGet(&saved); }
    ~SettingsGuard() { arSettingsSet(&saved); }
};

TEST(Settings, DefaultsAreTheModuleSwitchesAsShipped)
{
    // Reads the live state without setting anything first, so it holds only if tests run earlier
    // have restored what they changed.
    arSettings now;
    arSettingsGet(&now);
    const arSettings d = arSettingsDefault();
    EXPECT_EQ(d.threshold, 100);
    EXPECT_EQ(d.precise, 0);
    EXPECT_EQ(now.labelHalfMode, d.labelHalfMode);
    EXPECT_EQ(now.poseCornerSpace, d.poseCornerSpace);
    EXPECT_EQ(now.threshold, d.threshold);
}

TEST(Settings, SetWritesTheModuleSwitchesAndGetReadsThem)
{
    SettingsGuard guard;
    arSettings s = arSettingsDefault();
    s.threshold = 80;
    s.labelHalfMode = 1;
    s.patternMatchMode = 1;
    s.poseCornerSpace = 0;
    ASSERT_EQ(arSettingsSet(&s), 0);
    EXPECT_EQ(arLabelHalfMode, 1);
    EXPECT_EQ(arPatternMatchMode, 1);
    EXPECT_EQ(arPoseCornerSpace, 0);
    arLabelHalfMode = 0;  // an old caller writing the switch directly
    arSettings back;
    // Has to see the direct write above, so the record must be built from the live switch and not
    // from a copy kept by the last arSettingsSet.
    arSettingsGet(&back);
    EXPECT_EQ(back.labelHalfMode, 0);
    EXPECT_EQ(back.threshold, 80);
}

TEST(Settings, OutOfRangeRecordChangesNothing)
{
    SettingsGuard guard;
    const arSettings before = guard.saved;
    arSettings bad[4] = {before, before, before, before};
    // Each record breaks one field, just outside its range, so a rejection can be traced to that
    // field.
    bad[0].threshold = 256;
    bad[1].threshold = -1;
    bad[2].labelHalfMode = 2;
    bad[3].precise = -1;
    for (const arSettings& s : bad) {
        EXPECT_EQ(arSettingsSet(&s), -1);
        arSettings now;
        arSettingsGet(&now);
        // The fields that were valid must not be written either: a record is taken whole or not at
        // all.
        EXPECT_EQ(now.threshold, before.threshold);
        EXPECT_EQ(now.labelHalfMode, before.labelHalfMode);
        EXPECT_EQ(now.precise, before.precise);
    }
    EXPECT_EQ(arSettingsSet(nullptr), -1);
}

}  // namespace

TEST(Settings, MatchedIdentificationFieldsHaveDefaultsAndRanges)
{
    SettingsGuard guard;
    const arSettings d = arSettingsDefault();
    EXPECT_EQ(d.preciseMatch, 1);
    EXPECT_EQ(d.preciseOtherLead, 2.0);
    EXPECT_EQ(d.preciseTurnLead, 1.5);
    arSettings s = d;
    // These differ from the defaults on purpose. The bad records below carry defaults in their
    // other fields, so a partial write would show as preciseMatch 1 or preciseOtherLead 2.0.
    s.preciseMatch = 0;
    s.preciseOtherLead = 3.0;
    s.preciseTurnLead = 1.0;
    ASSERT_EQ(arSettingsSet(&s), 0);
    arSettings back;
    arSettingsGet(&back);
    EXPECT_EQ(back.preciseMatch, 0);
    EXPECT_EQ(back.preciseOtherLead, 3.0);
    EXPECT_EQ(back.preciseTurnLead, 1.0);

    arSettings bad[5] = {d, d, d, d, d};
    bad[0].preciseMatch = 2;
    bad[1].preciseOtherLead = 0.9;
    bad[2].preciseOtherLead = 101.0;
    // NAN compares false with everything, so a check that only asks whether a value is too small
    // or too large would accept it.
    bad[3].preciseTurnLead = NAN;
    bad[4].preciseTurnLead = 0.0;
    for (const arSettings& b : bad) {
        EXPECT_EQ(arSettingsSet(&b), -1);
        arSettingsGet(&back);
        EXPECT_EQ(back.preciseMatch, 0);
        EXPECT_EQ(back.preciseOtherLead, 3.0);
    }
}

TEST(Settings, ShapeAndRetryTunablesDefaultToTheDescribedValuesAndAreChecked)
{
    SettingsGuard guard;
    const arSettings d = arSettingsDefault();
    EXPECT_EQ(d.squareMaxArea, 100000);
    EXPECT_EQ(d.squareMinArea, 70);
    EXPECT_EQ(d.squareCornerFactor, 1.0);
    EXPECT_EQ(d.preciseRetryMargin, 8);
    EXPECT_EQ(d.poseRepeats, 5);

    // Every switch is 0 or 1, as documented, and the new ranges hold.
    std::vector<arSettings> bad(12, d);
    bad[0].labelMaskMode = 2;
    bad[1].patternMatchMode = -1;
    bad[2].poseCornerSpace = 2;
    bad[3].squareMinArea = 0;
    // Here the minimum exceeds the maximum, so the two fields must be checked against each other.
    bad[4].squareMinArea = 200;
    bad[4].squareMaxArea = 100;
    bad[5].squareMaxArea = 100000001;
    bad[6].squareCornerFactor = 0.0;
    bad[7].squareCornerFactor = NAN;
    bad[8].preciseRetryMargin = -1;
    bad[9].preciseRetryMargin = 256;
    bad[10].poseRepeats = 0;
    bad[11].poseRepeats = 101;
    for (size_t i = 0; i < bad.size(); i++) {
        EXPECT_EQ(arSettingsCheck(&bad[i]), -1) << i;
        EXPECT_EQ(arSettingsSet(&bad[i]), -1) << i;
    }
    arSettings now;
    arSettingsGet(&now);
    // Compares the entire record, which covers the fields no line here names.
    EXPECT_EQ(std::memcmp(&now, &guard.saved, sizeof now), 0);
}

TEST(Settings, AreaLimitsDecideWhichSquaresDetectionKeeps)
{
    SettingsGuard guard;
    // A black frame 40 px wide with a 10 px border: 1,200 dark pixels.
    detect_test::installFrame(160, 120);
    std::vector<uint8_t> frame = detect_test::plainFrame(160, 120, 255);
    detect_test::fillRect(frame, 160, 60, 40, 99, 79, 0);
    detect_test::fillRect(frame, 160, 70, 50, 89, 69, 255);
    struct Case {
        // The frame holds 40 * 40 - 20 * 20 = 1200 dark pixels. A limit of exactly 1200 on either
        // side keeps it, while a minimum of 1201 or a maximum of 1199 drops it.
        int maxArea, minArea, found;
    } cases[] = {
        {100000, 70, 1}, {100000, 1200, 1}, {100000, 1201, 0}, {1200, 70, 1}, {1199, 70, 0}};
    for (const Case& c : cases) {
        arSettings s = arSettingsDefault();
        s.squareMaxArea = c.maxArea;
        s.squareMinArea = c.minArea;
        ASSERT_EQ(arSettingsSet(&s), 0);
        arMarker* markers = nullptr;
        int count = -1;
        // The area limits are not passed in, so detection has to take them from the settings just
        // written.
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), s.threshold, &markers, &count), 0);
        EXPECT_EQ(count, c.found) << c.maxArea << " " << c.minArea;
    }
}
