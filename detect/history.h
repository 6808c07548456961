// Frame-to-frame history of identified markers, as steps over caller tables.
//
// A history entry h matches a marker m when 0.7 <= h.area / m.area <= 1.43 and
// the squared centre distance divided by m.area is below 0.5. Marker and
// history tables hold at most AR_MARKER_MAX entries; appending stops when full.
#pragma once

#include "detect/marker.h"

// The eligible marker with the smallest distance measure (first on ties), or -1.
int arMarkerHistoryMatch(const arMarker* h, const arMarker* markers, int count);
// A matched marker with lower confidence takes the entry's id and confidence,
// and a direction carried over to its own corner order.
void arMarkerHistoryCarry(arMarker* markers, int count, const arMarkerHistoryEntry* history,
                          int historyCount);
// Markers below confidence 0.5 become unidentified (patternId -1).
void arMarkerDropWeak(arMarker* markers, int count);
// Ages every entry; entries reaching age 4 go. Returns the new count.
int arMarkerHistoryAge(arMarkerHistoryEntry* history, int historyCount);
// Stores each identified marker (one entry per pattern id, age 1). Returns the new count.
int arMarkerHistoryRefresh(const arMarker* markers, int count, arMarkerHistoryEntry* history,
                           int historyCount);
// Appends the marker of every entry that no marker matches. Returns the new count.
int arMarkerHistoryHold(arMarker* markers, int count, const arMarkerHistoryEntry* history,
                        int historyCount);
// Replaces the history by the identified markers, each with age 1. Returns the new count.
int arMarkerHistoryReplace(const arMarker* markers, int count, arMarkerHistoryEntry* history);

// Tracks of the precise mode: identified markers followed by their four
// corners, so that a marker whose identification is weak in one frame (blur,
// a change of light, a finger over the picture) keeps its identity while the
// square is found where the track predicts it. An identity is carried only
// when one track and one square pair up unambiguously and the square, read
// as the track's pattern at the kept turn, still scores as that pattern; a
// track carries for a limited number of frames in a row. A square that pairs
// up but does not read stays unidentified; the track follows it for a few
// frames, so that its motion predicts the frames after a blurred stretch.
struct arMarkerTrack {
    arMarker marker;      // last seen, identified
    double motion[4][2];  // per-frame motion of the marker's corners, in its corner order
    int32_t missed;       // detection calls since last seen
    int32_t carried;      // frames in a row identified by the track alone
    int32_t blind;        // frames in a row following a square that did not read
};

// One step over a described table (after arMarkerDropWeak): unidentified
// markers may take a track's identity (confidence: the track's); tracks follow
// the identified markers, new identifications start tracks, and tracks unseen
// for 3 calls end. frame and distortion serve the pattern check. Returns the
// new track count (at most AR_MARKER_MAX).
int arMarkerTrackStep(const uint8_t* frame, const double distortion[4], arMarker* markers,
                      int count, arMarkerTrack* tracks, int trackCount);
