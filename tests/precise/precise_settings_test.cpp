// The precise mode's fields of the settings record.
#include <gtest/gtest.h>

#include <cmath>

#include "base/settings.h"

namespace {

// Restores the settings in its destructor, so they come back even when an ASSERT leaves the test
// early.
struct SettingsGuard {
    arSettings saved;
    SettingsGuard() { arSettingsGet(&saved); }
    ~SettingsGuard() { arSettingsSet(&saved); }
};

TEST(PreciseSettings, PreciseModeFieldsHaveDefaultsAndRanges)
{
    SettingsGuard guard;
    const arSettings d = arSettingsDefault();
    EXPECT_EQ(d.preciseEdgeReach, 3.0);
    EXPECT_EQ(d.preciseEdgeContrast, 16.0);
    EXPECT_EQ(d.preciseAccept, 0.7);
    EXPECT_EQ(d.preciseMargin, 0.15);
    arSettings s = d;
    s.precise = 1;
    // Differs from the default 0.7, so a refused record that was stored, or reset the settings,
    // would show below.
    s.preciseAccept = 0.8;
    ASSERT_EQ(arSettingsSet(&s), 0);
    arSettings back;
    arSettingsGet(&back);
    EXPECT_EQ(back.precise, 1);
    EXPECT_EQ(back.preciseAccept, 0.8);

    // Each record has one field out of range, so that field alone causes the refusal. NAN compares
    // false with any bound.
    arSettings bad[6] = {d, d, d, d, d, d};
    bad[0].preciseEdgeReach = 0.5;
    bad[1].preciseEdgeReach = 17.0;
    bad[2].preciseEdgeContrast = 0.0;
    bad[3].preciseAccept = 1.5;
    bad[4].preciseMargin = -0.1;
    bad[5].preciseAccept = NAN;
    for (const arSettings& b : bad) {
        EXPECT_EQ(arSettingsSet(&b), -1);
        arSettingsGet(&back);
        EXPECT_EQ(back.preciseAccept, 0.8);
    }
}

}  // namespace
