/*
 * Keeps the single settings record in force. A caller copies it out, changes the copy and hands it
 * back to arSettingsSet, which has the whole record checked before storing it. The module switches
 * are references into the same record, so a write through one takes effect at once, without
 * arSettingsCheck.
 */
#include "base/settings.h"

#include "base/in_force.h"

namespace {

// Constant-initialised, so a module reading the record from a static
// initialiser elsewhere already sees the defaults.
constexpr arSettings kDefaults = {
    100,     // threshold
    0,       // labelHalfMode
    0,       // labelMaskMode
    0,       // patternMatchMode
    0,       // patternBasisMode
    1,       // poseCornerSpace
    0,       // precise
    3.0,     // preciseEdgeReach
    16.0,    // preciseEdgeContrast
    0.7,     // preciseAccept
    0.15,    // preciseMargin
    1,       // preciseRetry
    1,       // preciseMatch
    2.0,     // preciseOtherLead
    1.5,     // preciseTurnLead
    100000,  // squareMaxArea
    70,      // squareMinArea
    1.0,     // squareCornerFactor
    8,       // preciseRetryMargin
    5,       // poseRepeats
};

arSettings inForce = kDefaults;

bool isSwitch(int value) { return value == 0 || value == 1; }
// A NaN fails both comparisons and so counts as out of range.
bool within(double value, double lo, double hi) { return value >= lo && value <= hi; }

}  // namespace

// These references stay bound for good, because arSettingsSet overwrites inForce in place and
// never replaces the object.
int& arLabelHalfMode = inForce.labelHalfMode;
int& arLabelMaskMode = inForce.labelMaskMode;
int& arPatternMatchMode = inForce.patternMatchMode;
int& arPatternBasisMode = inForce.patternBasisMode;
int& arPoseCornerSpace = inForce.poseCornerSpace;

const arSettings& arSettingsInForce() { return inForce; }

arSettings arSettingsDefault() { return kDefaults; }

void arSettingsGet(arSettings* settings)
{
    if (settings != nullptr) *settings = inForce;
}

int arSettingsCheck(const arSettings* settings)
{
    // arSettingsSet relies on this refusal of null before it dereferences the pointer.
    if (settings == nullptr) return -1;
    const arSettings& s = *settings;
    // Switches must be exactly 0 or 1 here; a 2 is refused even for a mode whose readers accept
    // any non-zero value.
    const bool switches = isSwitch(s.labelHalfMode) && isSwitch(s.labelMaskMode) &&
                          isSwitch(s.patternMatchMode) && isSwitch(s.patternBasisMode) &&
                          isSwitch(s.poseCornerSpace) && isSwitch(s.precise) &&
                          isSwitch(s.preciseRetry) && isSwitch(s.preciseMatch);
    const bool precise =
        within(s.preciseEdgeReach, 1.0, 16.0) && within(s.preciseEdgeContrast, 1.0, 255.0) &&
        within(s.preciseAccept, 0.0, 1.0) && within(s.preciseMargin, 0.0, 1.0) &&
        within(s.preciseOtherLead, 1.0, 100.0) && within(s.preciseTurnLead, 1.0, 100.0) &&
        s.preciseRetryMargin >= 0 && s.preciseRetryMargin <= 255;
    // The chain of limits also keeps the two areas in order: 70 and 100000 pass, while a minimum
    // of 500 with a maximum of 400 is refused.
    const bool shapes = s.squareMinArea >= 1 && s.squareMinArea <= s.squareMaxArea &&
                        s.squareMaxArea <= 100000000 && within(s.squareCornerFactor, 0.01, 100.0) &&
                        s.poseRepeats >= 1 && s.poseRepeats <= 100;
    // && binds tighter than ?:, so 0 is returned only when every group holds.
    return s.threshold >= 0 && s.threshold <= 255 && switches && precise && shapes ? 0 : -1;
}

int arSettingsSet(const arSettings* settings)
{
    // On failure nothing has been written, so the old record stays in force whole.
    if (arSettingsCheck(settings) < 0) return -1;
    inForce = *settings;
    return 0;
}
