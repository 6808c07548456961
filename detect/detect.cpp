#include "detect/detect.h"

#include <cstring>

#include "base/in_force.h"
#include "camera/camera_param.h"
#include "detect/history.h"
#include "detect/label.h"
#include "detect/lighting.h"
#include "detect/describe.h"
#include "detect/square.h"

namespace {

int32_t arMarkerCount = 0;
arMarkerHistoryEntry arMarkerHistory[AR_MARKER_MAX];
int32_t arMarkerHistoryCount = 0;
// Indexed as labeling's and description's table sets: 0 first camera, 1 second.
arMarkerHistoryEntry arMarkerPairHistory[2][AR_MARKER_MAX];
int32_t arMarkerPairHistoryCount[2] = {0, 0};
// The precise mode's tracks; emptied by any detection with the mode off.
arMarkerTrack arMarkerTracks[AR_MARKER_MAX];
int32_t arMarkerTrackCount = 0;

// Labeling, candidates and description; null when labeling fails.
// pair < 0: single camera; otherwise the camera selector of a pair (1 first, 0 second).
arMarker* detectMarkers(const uint8_t* frame, int threshold, int pair) {
    int labelCount = 0;
    int32_t* areas = nullptr;
    double* centres = nullptr;
    arLabelBox* boxes = nullptr;
    int32_t* equivalence = nullptr;
    int16_t* image =
        pair < 0 ? arLabelFrame(frame, threshold, &labelCount, &areas, &centres, &boxes,
                                &equivalence)
                 : arLabelPairFrame(frame, threshold, &labelCount, &areas, &centres, &boxes,
                                    &equivalence, pair);
    if (!image) return nullptr;

    const arSettings& settings = arSettingsInForce();
    int count = 0;
    int maxArea = settings.squareMaxArea, minArea = settings.squareMinArea;
    arSquareAreaLimits(&maxArea, &minArea);
    const int32_t* wide = arLabelWideImage(pair < 0 || pair ? 0 : 1);
    arSquareCandidate* candidates =
        wide ? arSquareExtractWide(wide, labelCount, equivalence, areas, centres, boxes, maxArea,
                                   minArea, settings.squareCornerFactor, &count)
             : arSquareExtract(image, labelCount, equivalence, areas, centres, boxes, maxArea,
                               minArea, settings.squareCornerFactor, &count);
    arMarkerCount = count;
    arSquareCount = count;
    count = arMarkerCount;
    arMarker* markers = pair < 0 ? arMarkerDescribe(frame, candidates, &count)
                                 : arMarkerPairDescribe(frame, candidates, &count, pair);
    arMarkerCount = count;
    return markers;
}

int identifiedCount(const arMarker* markers, int count) {
    int n = 0;
    for (int i = 0; i < count; i++) n += markers[i].patternId >= 0;
    return n;
}

// The first threshold's result, kept while the second is tried so that it
// need not be made again when it stays.
arMarker keptMarkers[AR_MARKER_MAX];
arSquareCandidate keptCandidates[AR_SQUARE_MAX];
arMarkerSources keptSources;

void keepCandidates(arSquareCandidate* to, const arSquareCandidate* from, int count) {
    for (int i = 0; i < count; i++) {
        to[i].area = from[i].area;
        to[i].centre[0] = from[i].centre[0];
        to[i].centre[1] = from[i].centre[1];
        to[i].pointCount = from[i].pointCount;
        std::memcpy(to[i].pointX, from[i].pointX, static_cast<size_t>(from[i].pointCount) * sizeof(int32_t));
        std::memcpy(to[i].pointY, from[i].pointY, static_cast<size_t>(from[i].pointCount) * sizeof(int32_t));
        std::memcpy(to[i].cornerIndex, from[i].cornerIndex, sizeof to[i].cornerIndex);
    }
}

// The precise mode tries a second threshold, taken from the frame's light,
// on frames darker than the caller's threshold expects (one marker in a
// shadow is lost even when another is identified). Unless that identifies
// more markers, or as many and finds more squares, the first result is put
// back, so that the markers and the candidates (read by the pattern writer)
// stay those of the caller's threshold; the label tables are the second's.
arMarker* detectWithLight(const uint8_t* frame, int threshold, int pair) {
    arMarker* markers = detectMarkers(frame, threshold, pair);
    const arSettings& settings = arSettingsInForce();
    if (!markers || !settings.precise || !settings.preciseRetry) return markers;
    const int second = arLightThreshold(frame, arFrameWidth, arFrameHeight);
    // Only darker frames gain from it.
    if (second < 0 || second > threshold - settings.preciseRetryMargin) return markers;
    const int firstCount = arMarkerCount, firstIdentified = identifiedCount(markers, arMarkerCount);
    const int firstSquares = arSquareCount;
    std::memcpy(keptMarkers, markers, static_cast<size_t>(firstCount) * sizeof(arMarker));
    keepCandidates(keptCandidates, arSquareTable, firstSquares);
    keptSources = arMarkerLastSources;
    arMarker* retried = detectMarkers(frame, second, pair);
    // More identified, or as many and more squares at the frame's own
    // threshold: markers too dim or too vague to identify now, which history
    // may still know.
    if (retried) {
        const int identified = identifiedCount(retried, arMarkerCount);
        if (identified > firstIdentified || (identified == firstIdentified && arMarkerCount > firstCount))
            return retried;
    }
    // Both passes describe into the same table.
    std::memcpy(markers, keptMarkers, static_cast<size_t>(firstCount) * sizeof(arMarker));
    keepCandidates(arSquareTable, keptCandidates, firstSquares);
    arMarkerLastSources = keptSources;
    arMarkerCount = firstCount;
    arSquareCount = firstSquares;
    return markers;
}

}  // namespace

int arMarkerDetect(const uint8_t* frame, int threshold, arMarker** markers, int* count) {
    *count = 0;
    arMarker* table = detectWithLight(frame, threshold, -1);
    if (!table) return -1;
    if (arSettingsInForce().precise) {
        // The tracks replace the carry by centre and area, which could hand
        // an identity to another square at the same place.
        arMarkerDropWeak(table, arMarkerCount);
        arMarkerTrackCount = arMarkerTrackStep(frame, arCurrentCamera.distortion, table,
                                               arMarkerCount, arMarkerTracks, arMarkerTrackCount);
    } else {
        arMarkerTrackCount = 0;
        arMarkerHistoryCarry(table, arMarkerCount, arMarkerHistory, arMarkerHistoryCount);
        arMarkerDropWeak(table, arMarkerCount);
    }
    arMarkerHistoryCount = arMarkerHistoryAge(arMarkerHistory, arMarkerHistoryCount);
    arMarkerHistoryCount =
        arMarkerHistoryRefresh(table, arMarkerCount, arMarkerHistory, arMarkerHistoryCount);
    arMarkerCount = arMarkerHistoryHold(table, arMarkerCount, arMarkerHistory, arMarkerHistoryCount);
    *markers = table;
    *count = arMarkerCount;
    return 0;
}

int arMarkerDetectPlain(const uint8_t* frame, int threshold, arMarker** markers, int* count) {
    *count = 0;
    arMarker* table = detectWithLight(frame, threshold, -1);
    if (!table) return -1;
    arMarkerDropWeak(table, arMarkerCount);
    *markers = table;
    *count = arMarkerCount;
    return 0;
}

int arMarkerPairDetect(const uint8_t* frame, int threshold, arMarker** markers, int* count,
                       int camera) {
    *count = 0;
    const int set = camera ? 0 : 1;
    arMarker* table = detectWithLight(frame, threshold, camera ? 1 : 0);
    if (!table) return -1;
    arMarkerHistoryCarry(table, arMarkerCount, arMarkerPairHistory[set],
                         arMarkerPairHistoryCount[set]);
    arMarkerDropWeak(table, arMarkerCount);
    arMarkerPairHistoryCount[set] =
        arMarkerHistoryReplace(table, arMarkerCount, arMarkerPairHistory[set]);
    *markers = table;
    *count = arMarkerCount;
    return 0;
}

int arMarkerPairDetectPlain(const uint8_t* frame, int threshold, arMarker** markers, int* count,
                            int camera) {
    *count = 0;
    arMarker* table = detectWithLight(frame, threshold, camera ? 1 : 0);
    if (!table) return -1;
    arMarkerDropWeak(table, arMarkerCount);
    *markers = table;
    *count = arMarkerCount;
    return 0;
}
