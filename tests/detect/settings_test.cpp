#include "detect/settings.h"

#include <gtest/gtest.h>

#include <cmath>

#include "detect/label.h"
#include "pattern/identify.h"
#include "pose/refine.h"

namespace {

struct SettingsGuard {
    arSettings saved;
    SettingsGuard() { arSettingsGet(&saved); }
    ~SettingsGuard() { arSettingsSet(&saved); }
};

TEST(Settings, DefaultsAreTheModuleSwitchesAsShipped) {
    arSettings now;
    arSettingsGet(&now);
    const arSettings d = arSettingsDefault();
    EXPECT_EQ(d.threshold, 100);
    EXPECT_EQ(d.precise, 0);
    EXPECT_EQ(now.labelHalfMode, d.labelHalfMode);
    EXPECT_EQ(now.poseCornerSpace, d.poseCornerSpace);
    EXPECT_EQ(now.threshold, d.threshold);
}

TEST(Settings, SetWritesTheModuleSwitchesAndGetReadsThem) {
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
    arSettingsGet(&back);
    EXPECT_EQ(back.labelHalfMode, 0);
    EXPECT_EQ(back.threshold, 80);
}

TEST(Settings, OutOfRangeRecordChangesNothing) {
    SettingsGuard guard;
    const arSettings before = guard.saved;
    arSettings bad[4] = {before, before, before, before};
    bad[0].threshold = 256;
    bad[1].threshold = -1;
    bad[2].labelHalfMode = 2;
    bad[3].precise = -1;
    for (const arSettings& s : bad) {
        EXPECT_EQ(arSettingsSet(&s), -1);
        arSettings now;
        arSettingsGet(&now);
        EXPECT_EQ(now.threshold, before.threshold);
        EXPECT_EQ(now.labelHalfMode, before.labelHalfMode);
        EXPECT_EQ(now.precise, before.precise);
    }
    EXPECT_EQ(arSettingsSet(nullptr), -1);
}

}  // namespace

TEST(Settings, MatchedIdentificationFieldsHaveDefaultsAndRanges) {
    SettingsGuard guard;
    const arSettings d = arSettingsDefault();
    EXPECT_EQ(d.preciseMatch, 1);
    EXPECT_EQ(d.preciseOtherLead, 2.0);
    EXPECT_EQ(d.preciseTurnLead, 1.5);
    arSettings s = d;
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
    bad[3].preciseTurnLead = NAN;
    bad[4].preciseTurnLead = 0.0;
    for (const arSettings& b : bad) {
        EXPECT_EQ(arSettingsSet(&b), -1);
        arSettingsGet(&back);
        EXPECT_EQ(back.preciseMatch, 0);
        EXPECT_EQ(back.preciseOtherLead, 3.0);
    }
}
