// Square candidates to markers, one step per candidate: its edge lines and
// corners (detect/lines.h; sharpened to the sub-pixel edge in the precise
// mode), then which pattern it shows, in which turn and how sure
// (pattern/identify.h, or pattern/identify_precise.h in the precise mode).
//
// Candidates whose lines cannot be fitted are dropped silently. The marker
// tables are module tables of AR_MARKER_MAX entries, valid until the next
// description into the same table.
#pragma once

#include <cstdint>

#include "detect/marker.h"
#include "detect/square.h"

// count: candidates on entry, markers on return. Uses the current camera's
// distortion and writes the single-camera (and first pair camera) table.
arMarker* arMarkerDescribe(const uint8_t* frame, const arSquareCandidate* candidates, int* count);
// camera non-zero: first camera of the pair (same table as arMarkerDescribe);
// 0: second camera, its own table.
arMarker* arMarkerPairDescribe(const uint8_t* frame, const arSquareCandidate* candidates,
                               int* count, int camera);

// Where the markers of the last description came from, for the pattern
// writer: the table described into, the candidates read, and for each of
// the first `count` markers the index of its candidate.
struct arMarkerSources {
    const arMarker* table;
    const arSquareCandidate* candidates;
    int count;
    int32_t index[AR_MARKER_MAX];
};
// Detection puts a kept copy back when it undoes a pass.
extern arMarkerSources arMarkerLastSources;

// The index, in `candidates`, of the candidate that marker (an entry of the
// last description's table) was made from; -1 when the last description read
// other candidates, or marker is no entry of it (a copy, one the history held).
int arMarkerCandidateIndex(const arMarker* marker, const arSquareCandidate* candidates);

// When marker (a copy of an entry of a recent description) is a square the
// precise mode skipped as unlike any pattern, moves its sides onto the
// frame's edges as every other square's are, and returns true. For a track
// that carries an identity onto it: its pose then comes from sides as exact
// as an identified marker's.
bool arMarkerRefineSkipped(const uint8_t* frame, const double distortion[4], arMarker* marker);
