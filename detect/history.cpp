#include "detect/history.h"

namespace {

constexpr double kAreaRatioMin = 0.7;
constexpr double kAreaRatioMax = 1.43;
constexpr double kCentreCloseness = 0.5;
constexpr double kMinConfidence = 0.5;
constexpr int kAgeLimit = 4;

// Distance measure of a matching pair, or a negative value when they do not match.
double matchMeasure(const arMarker& h, const arMarker& m) {
    if (m.area <= 0) return -1.0;
    double ratio = (double)h.area / (double)m.area;
    if (ratio < kAreaRatioMin || ratio > kAreaRatioMax) return -1.0;
    double dx = m.centre[0] - h.centre[0];
    double dy = m.centre[1] - h.centre[1];
    double q = (dx * dx + dy * dy) / m.area;
    return q < kCentreCloseness ? q : -1.0;
}

}  // namespace

int arMarkerHistoryMatch(const arMarker* h, const arMarker* markers, int count) {
    int best = -1;
    double bestQ = 0.0;
    for (int i = 0; i < count; i++) {
        double q = matchMeasure(*h, markers[i]);
        if (q < 0.0) continue;
        if (best < 0 || q < bestQ) {
            best = i;
            bestQ = q;
        }
    }
    return best;
}

void arMarkerHistoryCarry(arMarker* markers, int count, const arMarkerHistoryEntry* history,
                          int historyCount) {
    for (int e = 0; e < historyCount; e++) {
        const arMarker& h = history[e].marker;
        int i = arMarkerHistoryMatch(&h, markers, count);
        if (i < 0) continue;
        arMarker& m = markers[i];
        if (!(h.confidence > m.confidence)) continue;
        m.confidence = h.confidence;
        m.patternId = h.patternId;
        // The rotation of the corner order that best lays the old corners on the new.
        int bestK = 0;
        double bestSum = 0.0;
        for (int k = 0; k < 4; k++) {
            double sum = 0.0;
            for (int l = 0; l < 4; l++) {
                double dx = h.corners[l][0] - m.corners[(k + l) % 4][0];
                double dy = h.corners[l][1] - m.corners[(k + l) % 4][1];
                sum += dx * dx + dy * dy;
            }
            if (k == 0 || sum < bestSum) {
                bestSum = sum;
                bestK = k;
            }
        }
        m.direction = ((h.direction - bestK) % 4 + 4) % 4;
    }
}

void arMarkerDropWeak(arMarker* markers, int count) {
    for (int i = 0; i < count; i++)
        if (markers[i].confidence < kMinConfidence) markers[i].patternId = -1;
}

int arMarkerHistoryAge(arMarkerHistoryEntry* history, int historyCount) {
    int kept = 0;
    for (int e = 0; e < historyCount; e++) {
        history[e].age++;
        if (history[e].age >= kAgeLimit) continue;
        if (kept != e) history[kept] = history[e];
        kept++;
    }
    return kept;
}

int arMarkerHistoryRefresh(const arMarker* markers, int count, arMarkerHistoryEntry* history,
                           int historyCount) {
    for (int i = 0; i < count; i++) {
        if (markers[i].patternId < 0) continue;
        int e = 0;
        while (e < historyCount && history[e].marker.patternId != markers[i].patternId) e++;
        if (e == historyCount) {
            if (historyCount >= AR_MARKER_MAX) continue;
            historyCount++;
        }
        history[e].marker = markers[i];
        history[e].age = 1;
    }
    return historyCount;
}

int arMarkerHistoryHold(arMarker* markers, int count, const arMarkerHistoryEntry* history,
                        int historyCount) {
    for (int e = 0; e < historyCount && count < AR_MARKER_MAX; e++) {
        if (arMarkerHistoryMatch(&history[e].marker, markers, count) >= 0) continue;
        markers[count++] = history[e].marker;
    }
    return count;
}

int arMarkerHistoryReplace(const arMarker* markers, int count, arMarkerHistoryEntry* history) {
    int stored = 0;
    for (int i = 0; i < count && stored < AR_MARKER_MAX; i++) {
        if (markers[i].patternId < 0) continue;
        history[stored].marker = markers[i];
        history[stored].age = 1;
        stored++;
    }
    return stored;
}
