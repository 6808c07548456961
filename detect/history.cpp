#include "detect/history.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "detect/describe.h"
#include "pattern/identify_precise.h"

namespace {

constexpr double kAreaRatioMin = 0.7;
constexpr double kAreaRatioMax = 1.43;
constexpr double kCentreCloseness = 0.5;
constexpr double kMinConfidence = 0.5;
constexpr int kAgeLimit = 4;

// Distance measure of a matching pair, or a negative value when they do not match.
double matchMeasure(const arMarker& h, const arMarker& m)
{
    if (m.area <= 0) return -1.0;
    double ratio = (double)h.area / (double)m.area;
    if (ratio < kAreaRatioMin || ratio > kAreaRatioMax) return -1.0;
    double dx = m.centre[0] - h.centre[0];
    double dy = m.centre[1] - h.centre[1];
    double q = (dx * dx + dy * dy) / m.area;
    return q < kCentreCloseness ? q : -1.0;
}

}  // namespace

int arMarkerHistoryMatch(const arMarker* h, const arMarker* markers, int count)
{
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
                          int historyCount)
{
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

void arMarkerDropWeak(arMarker* markers, int count)
{
    for (int i = 0; i < count; i++)
        if (markers[i].confidence < kMinConfidence) markers[i].patternId = -1;
}

int arMarkerHistoryAge(arMarkerHistoryEntry* history, int historyCount)
{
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
                           int historyCount)
{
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
                        int historyCount)
{
    for (int e = 0; e < historyCount && count < AR_MARKER_MAX; e++) {
        if (arMarkerHistoryMatch(&history[e].marker, markers, count) >= 0) continue;
        markers[count++] = history[e].marker;
    }
    return count;
}

int arMarkerHistoryReplace(const arMarker* markers, int count, arMarkerHistoryEntry* history)
{
    int stored = 0;
    for (int i = 0; i < count && stored < AR_MARKER_MAX; i++) {
        if (markers[i].patternId < 0) continue;
        history[stored].marker = markers[i];
        history[stored].age = 1;
        stored++;
    }
    return stored;
}

namespace {

constexpr int kTrackMissLimit = 3;  // calls unseen before a track ends
constexpr int kCarryLimit = 15;     // frames in a row a track may identify alone (0.5 s at 30 fps)
constexpr double kCornerReach = 0.25;  // largest corner gap from the prediction, in side lengths
constexpr double kCornerFloor = 3.0;   // pixels, for small markers
constexpr double kKeepScore = 0.5;     // least score of the kept pattern and turn
constexpr double kKeepLead = 0.05;     // least lead of it over every other pattern and turn
// The single-sample score reads a stranger as the kept pattern at 0.5-0.6 (a
// photograph's crop held where ours was), so the matched score must name the
// same pattern and turn too: true markers it keeps score 0.67 and more there,
// blurred and half covered, such strangers 0.54-0.56.
constexpr double kKeepConfirm = 0.6;
// The matched score reads blurred markers far better; the turn comes from the
// track, so only the lead over other patterns counts there.
constexpr double kMatchedKeep = 0.7;  // least matched score of the kept pattern and turn
constexpr double kMatchedOtherLead =
    2.0;                               // other patterns at least this many times as far (1 - score)
constexpr double kMatchedPatch = 0.6;  // worst patch mismatch of the fit (motion smears patches)
constexpr int kBlindLimit = 10;        // frames in a row a track follows a square it cannot read

// The track's corners moved on by its motion to the coming frame.
void predict(const arMarkerTrack& t, double out[4][2])
{
    const double steps = t.missed + 1;
    for (int k = 0; k < 4; k++)
        for (int a = 0; a < 2; a++) out[k][a] = t.marker.corners[k][a] + t.motion[k][a] * steps;
}

// The corner order rotation k that lays predicted corner l on m's corner
// (k + l) % 4, when every corner lies within reach; -1 otherwise. gap: the
// largest corner distance of the best rotation; loose: that rotation when
// the gap is within a side length (enough for a fresh identification of the
// same pattern), else -1.
int cornerMatch(const double p[4][2], const arMarker& m, double* gap, int* loose)
{
    double side = 0.0;
    for (int k = 0; k < 4; k++)
        side += std::hypot(p[(k + 1) % 4][0] - p[k][0], p[(k + 1) % 4][1] - p[k][1]) / 4;
    const double reach = std::max(kCornerFloor, kCornerReach * side);
    int best = -1;
    double bestWorst = 0.0;
    for (int k = 0; k < 4; k++) {
        double worst = 0.0;
        for (int l = 0; l < 4; l++)
            worst = std::max(worst, std::hypot(p[l][0] - m.corners[(k + l) % 4][0],
                                               p[l][1] - m.corners[(k + l) % 4][1]));
        if (k == 0 || worst < bestWorst) best = k, bestWorst = worst;
    }
    *gap = bestWorst;
    *loose = bestWorst <= std::max(kCornerFloor, side) ? best : -1;
    return bestWorst <= reach ? best : -1;
}

// The track follows m, whose corner (k + l) % 4 is the track's corner l.
void follow(arMarkerTrack& t, const arMarker& m, int k)
{
    const double steps = t.missed + 1;
    double motion[4][2];
    for (int l = 0; l < 4; l++)
        for (int a = 0; a < 2; a++)
            motion[(k + l) % 4][a] = (m.corners[(k + l) % 4][a] - t.marker.corners[l][a]) / steps;
    std::memcpy(t.motion, motion, sizeof motion);
    t.marker = m;
    t.missed = 0;
}

// Whether the square m still reads as pattern id at direction: by the
// single-sample score, or by the matched score, which must find that very
// pattern and turn best and well ahead of every other pattern.
bool stillReads(const uint8_t* frame, const double distortion[4], const arMarker& m, int id,
                int direction)
{
    uint8_t picture[768];
    if (!frame || arPatternSamplePrecise(frame, distortion, m.corners, picture) < 0) return false;
    double score, other;
    if (arPatternScoreAs(picture, id, direction, &score, &other) < 0) return false;
    arPatternMatchScores ms;
    if (arPatternScoreMatched(frame, distortion, m.corners, &ms) < 0) return false;
    if (ms.patternId != id || ms.direction != direction) return false;
    if (score >= kKeepScore && score - other >= kKeepLead && ms.best >= kKeepConfirm) return true;
    if (!(ms.best >= kMatchedKeep)) return false;
    if (ms.other >= 0.0 && 1.0 - ms.other < kMatchedOtherLead * (1.0 - ms.best)) return false;
    return ms.patch <= kMatchedPatch;
}

}  // namespace

int arMarkerTrackStep(const uint8_t* frame, const double distortion[4], arMarker* markers,
                      int count, arMarkerTrack* tracks, int trackCount)
{
    if (count > AR_MARKER_MAX) count = AR_MARKER_MAX;
    // match[e][i]: rotation pairing track e with marker i, or -1.
    int match[AR_MARKER_MAX][AR_MARKER_MAX];
    double gap[AR_MARKER_MAX][AR_MARKER_MAX];
    int loose[AR_MARKER_MAX][AR_MARKER_MAX];
    for (int e = 0; e < trackCount; e++) {
        double p[4][2];
        predict(tracks[e], p);
        for (int i = 0; i < count; i++)
            match[e][i] = cornerMatch(p, markers[i], &gap[e][i], &loose[e][i]);
    }
    bool seen[AR_MARKER_MAX] = {};
    bool claimed[AR_MARKER_MAX] = {};  // markers that updated a track
    // Fresh identifications first: each goes to the nearest track of its id
    // within a side length, so that a track learns its motion from them.
    for (int i = 0; i < count; i++) {
        if (markers[i].patternId < 0) continue;
        int best = -1;
        for (int e = 0; e < trackCount; e++) {
            if (seen[e] || loose[e][i] < 0 || tracks[e].marker.patternId != markers[i].patternId)
                continue;
            if (best < 0 || gap[e][i] < gap[best][i]) best = e;
        }
        if (best < 0) continue;
        follow(tracks[best], markers[i], loose[best][i]);
        tracks[best].carried = 0;
        tracks[best].blind = 0;
        seen[best] = claimed[i] = true;
    }
    // Carries: one track and one unidentified marker that match only each other.
    for (int e = 0; e < trackCount; e++) {
        if (seen[e] || tracks[e].carried >= kCarryLimit) continue;
        int only = -1, matches = 0;
        for (int i = 0; i < count; i++)
            if (match[e][i] >= 0 && !claimed[i]) only = i, matches++;
        if (matches != 1 || markers[only].patternId >= 0) continue;
        int rivals = 0;
        for (int f = 0; f < trackCount; f++) rivals += f != e && match[f][only] >= 0;
        if (rivals) continue;
        arMarkerTrack& t = tracks[e];
        const int k = match[e][only];
        arMarker& m = markers[only];
        // A square the clutter gate skipped kept its contour's sides: read
        // and carried, it gets the edge search's, as an identified one has.
        arMarker refined = m;
        const bool skipped = arMarkerRefineSkipped(frame, distortion, &refined);
        const int direction = ((t.marker.direction - k) % 4 + 4) % 4;
        if (!stillReads(frame, distortion, refined, t.marker.patternId, direction)) {
            // Follow the square unread for a while, so that the motion stays
            // fresh for the frames after a blurred stretch; the identity
            // itself waits for a frame that reads.
            if (t.blind >= kBlindLimit) continue;
            arMarker unread = m;
            unread.patternId = t.marker.patternId;
            unread.direction = direction;
            unread.confidence = t.marker.confidence;
            const int carried = t.carried, blind = t.blind + 1;
            follow(t, unread, k);
            t.carried = carried;
            t.blind = blind;
            seen[e] = claimed[only] = true;
            continue;
        }
        if (skipped) m = refined;
        m.patternId = t.marker.patternId;
        m.direction = direction;
        m.confidence = t.marker.confidence;
        const int carried = t.carried + 1;
        follow(t, m, k);
        t.carried = carried;
        t.blind = 0;
        seen[e] = claimed[only] = true;
    }
    // Age and end tracks; then new tracks for identifications no track took.
    int kept = 0;
    for (int e = 0; e < trackCount; e++) {
        if (!seen[e] && ++tracks[e].missed >= kTrackMissLimit) continue;
        if (kept != e) tracks[kept] = tracks[e];
        kept++;
    }
    for (int i = 0; i < count && kept < AR_MARKER_MAX; i++) {
        if (markers[i].patternId < 0 || claimed[i]) continue;
        arMarkerTrack& t = tracks[kept++];
        t.marker = markers[i];
        std::memset(t.motion, 0, sizeof t.motion);
        t.missed = 0;
        t.carried = 0;
        t.blind = 0;
    }
    return kept;
}
