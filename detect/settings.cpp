/*
 * Gathers settings that live in several modules into one record and spreads such a record back
 * out. The threshold and the precise-mode fields are held here, while the label, pattern and pose
 * modes are globals of their modules. Setting tests its ranges before the first write, so a
 * refused record changes nothing, and the check function is built on that.
 */
#include "detect/settings.h"

#include "detect/label.h"
#include "pattern/identify.h"
#include "pose/refine.h"

namespace {

// Must agree with the threshold in arSettingsDefault, which does not set this variable.
int settingsThreshold = 100;
// Holds the precise-mode fields; the others live in their modules.
arSettings settingsPreciseRecord = arSettingsDefault();

bool isSwitch(int value) { return value == 0 || value == 1; }
// Both bounds are included; a NaN fails the comparisons and is refused.
bool within(double value, double lo, double hi) { return value >= lo && value <= hi; }

}  // namespace

// Only builds a record; nothing changes until it is passed to arSettingsSet.
arSettings arSettingsDefault() {
    arSettings s;
    s.threshold = 100;
    s.labelHalfMode = 0;
    s.labelMaskMode = 0;
    s.patternMatchMode = 0;
    s.patternBasisMode = 0;
    s.poseCornerSpace = 1;
    s.precise = 0;
    s.preciseEdgeReach = 3.0;
    s.preciseEdgeContrast = 16.0;
    s.preciseAccept = 0.7;
    s.preciseMargin = 0.15;
    s.preciseRetry = 1;
    s.preciseMatch = 1;
    s.preciseOtherLead = 2.0;
    s.preciseTurnLead = 1.5;
    return s;
}

// Reads the modules' globals at the time of the call, so a mode changed there directly shows up
// here. A null pointer does nothing.
void arSettingsGet(arSettings* settings) {
    if (settings == nullptr) return;
    settings->threshold = settingsThreshold;
    settings->labelHalfMode = arLabelHalfMode;
    settings->labelMaskMode = arLabelMaskMode;
    settings->patternMatchMode = arPatternMatchMode;
    settings->patternBasisMode = arPatternBasisMode;
    settings->poseCornerSpace = arPoseCornerSpace;
    settings->precise = settingsPreciseRecord.precise;
    settings->preciseEdgeReach = settingsPreciseRecord.preciseEdgeReach;
    settings->preciseEdgeContrast = settingsPreciseRecord.preciseEdgeContrast;
    settings->preciseAccept = settingsPreciseRecord.preciseAccept;
    settings->preciseMargin = settingsPreciseRecord.preciseMargin;
    settings->preciseRetry = settingsPreciseRecord.preciseRetry;
    settings->preciseMatch = settingsPreciseRecord.preciseMatch;
    settings->preciseOtherLead = settingsPreciseRecord.preciseOtherLead;
    settings->preciseTurnLead = settingsPreciseRecord.preciseTurnLead;
}

int arSettingsSet(const arSettings* settings) {
    if (settings == nullptr) return -1;
    const arSettings& s = *settings;
    // The mask and match modes take any integer in the modules; the rest are switches.
    if (s.threshold < 0 || s.threshold > 255 || !isSwitch(s.labelHalfMode) ||
        !isSwitch(s.patternBasisMode) || !isSwitch(s.precise) || !isSwitch(s.preciseRetry) ||
        !within(s.preciseEdgeReach, 1.0, 16.0) || !within(s.preciseEdgeContrast, 1.0, 255.0) ||
        !within(s.preciseAccept, 0.0, 1.0) || !within(s.preciseMargin, 0.0, 1.0) ||
        !isSwitch(s.preciseMatch) || !within(s.preciseOtherLead, 1.0, 100.0) ||
        !within(s.preciseTurnLead, 1.0, 100.0)) {
        return -1;
    }
    settingsThreshold = s.threshold;
    arLabelHalfMode = s.labelHalfMode;
    arLabelMaskMode = s.labelMaskMode;
    arPatternMatchMode = s.patternMatchMode;
    arPatternBasisMode = s.patternBasisMode;
    arPoseCornerSpace = s.poseCornerSpace;
    // Copies the whole record, but arSettingsGet reads only the precise fields from it; the other
    // copies can fall behind their modules.
    settingsPreciseRecord = s;
    return 0;
}

int arSettingsCheck(const arSettings* settings) {
    // arSettingsSet is the one place that knows the ranges; the values in
    // force are put back whatever it decides.
    arSettings now;
    arSettingsGet(&now);
    // A refusal, null included, has written nothing, so there is nothing to restore. An accepted
    // record is in force until the next call puts the old values back.
    if (arSettingsSet(settings) < 0) return -1;
    arSettingsSet(&now);
    return 0;
}
