// The tracking library's tunables in one record.
//
// Read the current values with arSettingsGet, change what you need, hand the
// record back with arSettingsSet. The defaults below are the described
// behaviour; a program that never calls arSettingsSet gets exactly that.
// The record is the one store: the module switches known by their own names
// (arLabelHalfMode and the rest) are fields of it, so old callers and new
// ones never disagree.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Every tunable of the library, read and written as one unit.
typedef struct arSettings {
    int threshold;  // darkness threshold 0..255 that the viewer and the tools pass to detection (default 100)
    int labelHalfMode;     // 1 labels a half-resolution grid (default 0)
    int labelMaskMode;     // 1 also writes a mask image (default 0)
    int patternMatchMode;  // 0 colour matching, 1 grey (default 0)
    int patternBasisMode;  // 1 matches in principal-component space when a basis exists (default 0)
    int poseCornerSpace;  // 1 fits the pose to corners in observed coordinates, 0 in ideal ones (default 1)
    int precise;  // 1 switches on the precise mode (default 0); the fields below up to preciseTurnLead act only then
    double
        preciseEdgeReach;  // most pixels the edge search looks to either side of a fitted side (default 3)
    double
        preciseEdgeContrast;  // least ink-to-paper step, grey levels, for an edge point to count (default 16)
    double preciseAccept;  // least confidence for an identification (default 0.7)
    double
        preciseMargin;  // least lead of the best pattern and turn over the next best (default 0.15)
    int preciseRetry;  // 1 tries again where a tenth or more of the frame is darker than the threshold
        // expects, or its paper lies just above it: the whole frame at a threshold from its
        // light and at 60 % of that, then each dim block at its own (default 1)
    int preciseMatch;  // 1 identifies by the matched score (averaged sampling, light levelled from the
        // border and margin, patterns blurred like the marker), 0 by one sample per cell
        // with preciseMargin as the lead (default 1)
    double
        preciseOtherLead;  // matched score: least ratio of any other pattern's distance (1 - score) to the
                           // best one's (default 2)
    double
        preciseTurnLead;  // matched score: the same for the best pattern's own other turns (default 1.5)
    int squareMaxArea;  // largest dark region, in pixels of a 640 x 480 frame, that may be a marker's
                        // border; larger frames scale it by their pixel count (default 100000)
    int squareMinArea;  // smallest such region, scaled the same way (default 70)
    double
        squareCornerFactor;  // how far, relative to the square's size, a contour point must stand off the
                             // line between two corners to be a corner (default 1.0)
    int preciseRetryMargin;  // precise mode: the frame's own threshold is tried only when it lies at least this
                             // many grey levels below the caller's (default 8)
    int poseRepeats;  // most runs of the pose fit per marker, each from the last one's rotation, before
                      // the error falls below one square pixel (default 5)
} arSettings;

// The defaults, whatever is set now.
arSettings arSettingsDefault(void);
// Fills settings with the values in force. Null is ignored.
void arSettingsGet(arSettings* settings);
// Puts every value of settings in force. -1 (and nothing changed) for a null
// record or a value out of range: threshold outside 0..255; a switch
// (labelHalfMode, labelMaskMode, patternMatchMode, patternBasisMode,
// poseCornerSpace, precise, preciseRetry, preciseMatch) not 0 or 1; an edge
// reach outside 1..16; a contrast outside 1..255; an acceptance level or
// margin outside 0..1; a lead ratio outside 1..100; a minimum area below 1 or
// above the maximum; a maximum area above 100,000,000; a corner factor outside
// 0.01..100; a retry margin outside 0..255; pose repeats outside 1..100.
int arSettingsSet(const arSettings* settings);
// 0 when arSettingsSet would take settings, else -1; nothing changes either way.
int arSettingsCheck(const arSettings* settings);

#ifdef __cplusplus
}
#endif
