#include "detect/settings.h"

#include "detect/label.h"
#include "pattern/identify.h"
#include "pose/refine.h"

namespace {

int settingsThreshold = 100;
int settingsPrecise = 0;

bool isSwitch(int value) { return value == 0 || value == 1; }

}  // namespace

arSettings arSettingsDefault() {
    arSettings s;
    s.threshold = 100;
    s.labelHalfMode = 0;
    s.labelMaskMode = 0;
    s.patternMatchMode = 0;
    s.patternBasisMode = 0;
    s.poseCornerSpace = 1;
    s.precise = 0;
    return s;
}

void arSettingsGet(arSettings* settings) {
    if (settings == nullptr) return;
    settings->threshold = settingsThreshold;
    settings->labelHalfMode = arLabelHalfMode;
    settings->labelMaskMode = arLabelMaskMode;
    settings->patternMatchMode = arPatternMatchMode;
    settings->patternBasisMode = arPatternBasisMode;
    settings->poseCornerSpace = arPoseCornerSpace;
    settings->precise = settingsPrecise;
}

int arSettingsSet(const arSettings* settings) {
    if (settings == nullptr) return -1;
    const arSettings& s = *settings;
    // The mask and match modes take any integer in the modules; the rest are switches.
    if (s.threshold < 0 || s.threshold > 255 || !isSwitch(s.labelHalfMode) ||
        !isSwitch(s.patternBasisMode) || !isSwitch(s.precise)) {
        return -1;
    }
    settingsThreshold = s.threshold;
    arLabelHalfMode = s.labelHalfMode;
    arLabelMaskMode = s.labelMaskMode;
    arPatternMatchMode = s.patternMatchMode;
    arPatternBasisMode = s.patternBasisMode;
    arPoseCornerSpace = s.poseCornerSpace;
    settingsPrecise = s.precise;
    return 0;
}
