// The settings record in force, as the library's own modules read it, and
// the module switches by their own names. Those names are fields of the one
// record: writing arLabelHalfMode is writing the record's labelHalfMode.
#pragma once

#include "base/settings.h"

// Valid for the life of the program; arSettingsSet and the names below change it.
const arSettings& arSettingsInForce();

extern int& arLabelHalfMode;     // 1: label a half-resolution grid
extern int& arLabelMaskMode;     // non-zero: every scan also writes a mask image
extern int& arPatternMatchMode;  // 0: colour matching on 768 values; otherwise grey matching on 256
extern int& arPatternBasisMode;  // 1: in colour mode, choose by distance in the principal-component
                                 // space when the table's basis is ready
extern int& arPoseCornerSpace;   // 1: screen points go from ideal to observed coordinates before
                                 // the pose fit; any other value fits the ideal positions
