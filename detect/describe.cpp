#include "detect/describe.h"

#include <algorithm>
#include <cmath>

#include "base/in_force.h"
#include "camera/camera_param.h"
#include "detect/edge_refine.h"
#include "detect/lines.h"
#include "math/line2d.h"
#include "pattern/identify.h"
#include "pattern/identify_precise.h"
#include "pattern/smear.h"
#include "pattern/table.h"

namespace {

// Index 0: single camera and first camera of a pair; 1: second camera.
arMarker markerTables[2][AR_MARKER_MAX];

// Dark rectangles, text and frames in the background are squares too; the
// edge search and the matched score would cost them as much as a marker. The
// described single-sample score (a tenth of the matched one) stays above 0.44
// for every marker the precise mode identifies on our sets, however small,
// blurred or dim (tune set, three draws), and below 0.3 for most clutter.
constexpr double kUnlikeAnyPattern = 0.3;

// A faint picture (white cards with a few small marks) scores low here
// whatever it is: the border's ink spread over its outer cells outweighs it.
// Its cells vary by a few grey levels to a few tens; an empty light square's
// only by the noise, clutter's and most patterns' by far more.
constexpr double kFaintLeast = 4.0, kFaintMost = 24.0;

bool faintPicture(const uint8_t picture[AR_PATTERN_COLOUR_SIZE])
{
    double sum = 0.0, squares = 0.0;
    for (int e = 0; e < AR_PATTERN_GREY_SIZE; e++) {
        const double v = (picture[e * 3] + picture[e * 3 + 1] + picture[e * 3 + 2]) / 3.0;
        sum += v, squares += v * v;
    }
    const double mean = sum / AR_PATTERN_GREY_SIZE;
    const double rms = std::sqrt(std::max(0.0, squares / AR_PATTERN_GREY_SIZE - mean * mean));
    return rms >= kFaintLeast && rms <= kFaintMost;
}

bool unlikeAnyPattern(const uint8_t* frame, const arSquareCandidate& c)
{
    // Without patterns the refined corners are all a square is good for.
    if (arPatternTable.patternCount <= 0) return false;
    // A picture the described sampling cannot take is left to the matched score.
    uint8_t picture[AR_PATTERN_COLOUR_SIZE];
    if (arPatternSample(frame, c.pointX, c.pointY, c.cornerIndex, picture) < 0) return false;
    return !arPatternReaches(picture, kUnlikeAnyPattern) && !faintPicture(picture);
}

// Squares the clutter gate skipped, by their fitted corners, for a track that
// carries an identity onto one: the last few scans' worth (each scan of a
// frame finds at most AR_MARKER_MAX squares), older ones overwritten.
constexpr int kSkippedKept = 4 * AR_MARKER_MAX;
double skippedCorners[kSkippedKept][4][2];
int skippedCount = 0, skippedNext = 0;

void rememberSkipped(const arMarker& marker)
{
    std::copy(&marker.corners[0][0], &marker.corners[0][0] + 8, &skippedCorners[skippedNext][0][0]);
    skippedNext = (skippedNext + 1) % kSkippedKept;
    skippedCount = std::min(skippedCount + 1, kSkippedKept);
}

// The lines and corners; false when they cannot be fitted. The precise mode
// moves them onto the sub-pixel edges of the frame, unless the square is clutter.
// fitted: the corners before the edge search.
bool describeShape(const uint8_t* frame, const arSquareCandidate& c, const double distortion[4],
                   const arSettings& s, bool clutter, arMarker& marker, double fitted[4][2])
{
    if (arMarkerFitLinesWith(distortion, c.pointX, c.pointY, c.cornerIndex, marker.lines,
                             marker.corners) < 0)
        return false;
    std::copy(&marker.corners[0][0], &marker.corners[0][0] + 8, &fitted[0][0]);
    if (frame && s.precise && !clutter)
        arMarkerRefineEdges(frame, arFrameWidth, arFrameHeight, distortion, s.preciseEdgeReach,
                            s.preciseEdgeContrast, marker.lines, marker.corners);
    return true;
}

// Sides placed anew, oriented as the fitted ones (as the edge search keeps them).
void placeSides(const double corners[4][2], const double lines[4][3], arMarker& marker)
{
    for (int k = 0; k < 4; k++) {
        marker.corners[k][0] = corners[k][0], marker.corners[k][1] = corners[k][1];
        const double sign =
            lines[k][0] * marker.lines[k][0] + lines[k][1] * marker.lines[k][1] < 0 ? -1 : 1;
        for (int c = 0; c < 3; c++) marker.lines[k][c] = sign * lines[k][c];
    }
}

// A marker smeared by fast motion that the matched score does not take: read
// along the smear its edges show. Identified, its corners and sides are
// those at the middle of the smeared edges. confidence: the matched score's
// best, which a smeared marker keeps well above clutter; below it nothing is
// measured.
void describeSmeared(const uint8_t* frame, const double distortion[4], const arSettings& s,
                     arMarker& marker, int* id, int* direction, double* confidence)
{
    constexpr double kResembles = 0.5;
    if (!(*confidence >= kResembles)) return;
    arSmearMatch m;
    if (arPatternIdentifySmeared(frame, distortion, marker.corners, s.preciseAccept,
                                 s.preciseOtherLead, s.preciseTurnLead, &m) <= 0)
        return;
    if (m.patternId < 0) return;
    *id = m.patternId;
    *direction = m.direction;
    *confidence = m.best;
    placeSides(m.corners, m.lines, marker);
}

// A marker the matched score takes under a smear of a few pixels or more: the
// edge search finds its sides somewhere on the ramps the motion leaves, the
// middle of each ramp is the side in the middle of the exposure, as for a
// marker read along the smear. Markers without such a smear keep their sides.
void describeSmearedSides(const uint8_t* frame, const double distortion[4], arMarker& marker)
{
    double corners[4][2], lines[4][3];
    if (arPatternPlaceSmeared(frame, distortion, marker.corners, corners, lines) == 1)
        placeSides(corners, lines, marker);
}

// The marker's corners with every side moved outward by grow pixels (inward
// when negative); false when two sides no longer cross.
bool grownCorners(const arMarker& marker, double grow, double out[4][2])
{
    double cx = 0.0, cy = 0.0;
    for (int k = 0; k < 4; k++) cx += marker.corners[k][0] / 4, cy += marker.corners[k][1] / 4;
    double moved[4][3];
    for (int k = 0; k < 4; k++) {
        const double* l = marker.lines[k];
        // The sides are unit lines; outward is where the centre is not.
        const double inside = l[0] * cx + l[1] * cy + l[2] > 0 ? 1.0 : -1.0;
        moved[k][0] = l[0], moved[k][1] = l[1], moved[k][2] = l[2] + inside * grow;
    }
    for (int k = 0; k < 4; k++)
        if (!line2d::intersect(moved[(k + 3) % 4], moved[k], out[k])) return false;
    return true;
}

// A square the matched score refuses with a fit near acceptance may be a
// marker whose found corners are off: under a shadow's edge, on clipped
// over-exposed paper (shrunk by a fraction of a pixel) or where the edge
// search was led astray. It is read again from the contour's fitted corners
// and from the found ones grown and shrunk, and named only when a look passes
// the same rules, names the pattern and turn the first look fitted best and
// fits clearly better than the first look did: a stranger near a pattern
// gains little from moving its corners, a marker read off its true corners
// gains much. The found corners stay the marker's.
bool describeAgain(const uint8_t* frame, const double distortion[4], const arSettings& s,
                   const double fitted[4][2], const arMarker& marker,
                   const arPatternMatchScores& first, int* id, int* direction, double* confidence)
{
    constexpr double kNear = 0.1;            // below accept
    constexpr double kClearGain = 0.05;      // of the fit
    constexpr double kGrow[] = {0.5, -0.5};  // pixels
    // Clutter and strangers near a pattern mostly fit others or its turns
    // about as well; a marker read off its corners keeps most of the leads
    // asked (the tuning sets' markers named this way kept at least 0.7 and
    // 0.85 of them; three fifths of the near squares on mild frames did not).
    constexpr double kOtherShare = 0.65, kTurnShare = 0.75;
    const double gap = 1.0 - first.best;
    if (first.patternId < 0 || !(first.best >= s.preciseAccept - kNear) ||
        !(1.0 - first.other >= kOtherShare * s.preciseOtherLead * gap) ||
        !(1.0 - first.turn >= kTurnShare * s.preciseTurnLead * gap))
        return false;
    double looks[3][4][2];
    int count = 0;
    std::copy(&fitted[0][0], &fitted[0][0] + 8, &looks[count++][0][0]);
    for (double grow : kGrow)
        if (grownCorners(marker, grow, looks[count])) count++;
    for (int l = 0; l < count; l++) {
        int lookId = -1, lookDirection = -1;
        double lookConfidence = 0.0;
        arPatternIdentifyMatched(frame, distortion, looks[l], s.preciseAccept, s.preciseOtherLead,
                                 s.preciseTurnLead, &lookId, &lookDirection, &lookConfidence);
        if (lookId == first.patternId && lookDirection == first.direction &&
            lookConfidence >= first.best + kClearGain) {
            *id = lookId, *direction = lookDirection, *confidence = lookConfidence;
            return true;
        }
    }
    return false;
}

// Which pattern, which turn, how sure. The described way samples inside the
// contour's corner pixels; the precise mode inside the fitted corners. Clutter
// gets no identity.
void describeIdentity(const uint8_t* frame, const arSquareCandidate& c, const double distortion[4],
                      const arSettings& s, bool clutter, const double fitted[4][2],
                      arMarker& marker)
{
    int id = -1, direction = 0;
    double confidence = 0.0;
    if (clutter) {
        // Nothing to read.
    } else if (frame && s.precise) {
        if (s.preciseMatch) {
            arPatternMatchScores first;
            arPatternIdentifyMatchedScored(frame, distortion, marker.corners, s.preciseAccept,
                                           s.preciseOtherLead, s.preciseTurnLead, &id, &direction,
                                           &confidence, &first);
            if (id < 0)
                describeAgain(frame, distortion, s, fitted, marker, first, &id, &direction,
                              &confidence);
            if (id < 0)
                describeSmeared(frame, distortion, s, marker, &id, &direction, &confidence);
            else
                describeSmearedSides(frame, distortion, marker);
        } else
            arPatternIdentifyPrecise(frame, distortion, marker.corners, s.preciseAccept,
                                     s.preciseMargin, &id, &direction, &confidence, nullptr);
        // A rejected match says nothing about this marker.
        if (id < 0) confidence = 0.0;
    } else if (frame) {
        arPatternIdentify(frame, c.pointX, c.pointY, c.cornerIndex, &id, &direction, &confidence);
    }
    marker.patternId = id;
    marker.direction = direction;
    marker.confidence = confidence;
}

arMarker* describeInto(arMarker* table, const double distortion[4], const uint8_t* frame,
                       const arSquareCandidate* candidates, int* count)
{
    arMarkerLastSources.table = table;
    arMarkerLastSources.candidates = candidates;
    int n = *count;
    if (!candidates || n < 0) n = 0;
    if (n > AR_MARKER_MAX) n = AR_MARKER_MAX;
    const arSettings& settings = arSettingsInForce();
    int out = 0;
    for (int i = 0; i < n; i++) {
        const arSquareCandidate& c = candidates[i];
        arMarker& marker = table[out];
        marker.area = c.area;
        marker.centre[0] = c.centre[0];
        marker.centre[1] = c.centre[1];
        const bool clutter =
            frame && settings.precise && settings.preciseMatch && unlikeAnyPattern(frame, c);
        double fitted[4][2];
        if (!describeShape(frame, c, distortion, settings, clutter, marker, fitted)) continue;
        if (clutter) rememberSkipped(marker);
        describeIdentity(frame, c, distortion, settings, clutter, fitted, marker);
        arMarkerLastSources.index[out] = i;
        out++;
    }
    arMarkerLastSources.count = out;
    *count = out;
    return table;
}

}  // namespace

arMarkerSources arMarkerLastSources = {nullptr, nullptr, 0, {}};

int arMarkerCandidateIndex(const arMarker* marker, const arSquareCandidate* candidates)
{
    const arMarkerSources& s = arMarkerLastSources;
    if (marker == nullptr || candidates == nullptr || s.candidates != candidates ||
        s.table == nullptr)
        return -1;
    // Compared as addresses, so a copy of an entry is never taken for it.
    for (int i = 0; i < s.count; i++)
        if (marker == s.table + i) return s.index[i];
    return -1;
}

bool arMarkerRefineSkipped(const uint8_t* frame, const double distortion[4], arMarker* marker)
{
    if (!frame || !marker) return false;
    for (int i = 0; i < skippedCount; i++) {
        // The very corners the gate's square was given: no other square has them.
        if (!std::equal(&marker->corners[0][0], &marker->corners[0][0] + 8,
                        &skippedCorners[i][0][0]))
            continue;
        const arSettings& s = arSettingsInForce();
        arMarkerRefineEdges(frame, arFrameWidth, arFrameHeight, distortion, s.preciseEdgeReach,
                            s.preciseEdgeContrast, marker->lines, marker->corners);
        return true;
    }
    return false;
}

arMarker* arMarkerDescribe(const uint8_t* frame, const arSquareCandidate* candidates, int* count)
{
    return describeInto(markerTables[0], arCurrentCamera.distortion, frame, candidates, count);
}

arMarker* arMarkerPairDescribe(const uint8_t* frame, const arSquareCandidate* candidates,
                               int* count, int camera)
{
    if (camera)
        return describeInto(markerTables[0], arCurrentCameraPair.firstDistortion, frame, candidates,
                            count);
    return describeInto(markerTables[1], arCurrentCameraPair.secondDistortion, frame, candidates,
                        count);
}
