/*
 * Checks the functions that carry marker identities from one frame to the next: matching, carrying
 * over, dropping, ageing, refreshing, holding and replacing. Each test builds markers and history
 * entries by hand, runs one step on them and inspects the arrays, which the step edits in place.
 * The number of valid entries travels outside the arrays, as an argument going in and, for the
 * steps that can change it, as the return value. Nothing is shared between the tests.
 */
#include "detect/history.h"

#include <gtest/gtest.h>

namespace {

// A square marker of the given area around (x, y); corner order rotated by `shift`.
arMarker makeMarker(int area, double x, double y, int id, int direction, double confidence,
                    int shift = 0)
{
    // Zeroes the fields that are not set below, so no test depends on leftover stack contents.
    arMarker m{};
    m.area = area;
    m.patternId = id;
    m.direction = direction;
    m.confidence = confidence;
    m.centre[0] = x;
    m.centre[1] = y;
    // With shift 1 the corner at (+10, +10) is stored at index 1 instead of 0, and the last one
    // wraps round to index 0. The corners span 20 x 20 whatever area is passed in.
    const double offsets[4][2] = {{10, 10}, {-10, 10}, {-10, -10}, {10, -10}};
    for (int l = 0; l < 4; l++) {
        m.corners[(l + shift) % 4][0] = x + offsets[l][0];
        m.corners[(l + shift) % 4][1] = y + offsets[l][1];
    }
    return m;
}

// Age 1 is also what a refreshed or newly recorded entry carries.
arMarkerHistoryEntry entry(const arMarker& m, int age = 1) { return {m, age}; }

}  // namespace

TEST(History, EligibilityUsesAreaRatioAndCentreDistance)
{
    // The ratio is history area over current area: 0.7 and 1.43 still match, 0.699 and 1.44 do
    // not. The distance test uses the squared distance over the area, so dx = 19.9 gives 396.01 /
    // 800 = 0.495.
    struct Case {
        int historyArea, currentArea;
        double dx;
        bool match;
    } cases[] = {
        {700, 1000, 0, true},    {1430, 1000, 0, true},  {699, 1000, 0, false},
        {1440, 1000, 0, false},  {800, 800, 19.9, true},  // q just below 0.5
        {800, 800, 20.0, false},                          // q = 400 / 800 = 0.5 is too far
    };
    for (const Case& c : cases) {
        arMarker current = makeMarker(c.currentArea, 100, 100, -1, 0, 0.0);
        arMarker h = makeMarker(c.historyArea, 100 + c.dx, 100, 1, 0, 0.9);
        EXPECT_EQ(arMarkerHistoryMatch(&h, &current, 1), c.match ? 0 : -1)
            << c.historyArea << " " << c.dx;
    }
    // The closest eligible marker wins; the first of equal distances.
    arMarker markers[4] = {
        makeMarker(1000, 300, 100, -1, 0, 0), makeMarker(1000, 110, 100, -1, 0, 0),
        makeMarker(1000, 95, 100, -1, 0, 0), makeMarker(1000, 105, 100, -1, 0, 0)};
    // The x distances are 200, 10, 5 and 5, so indices 2 and 3 tie and the lower index is
    // expected.
    arMarker h = makeMarker(1000, 100, 100, 1, 0, 0.9);
    EXPECT_EQ(arMarkerHistoryMatch(&h, markers, 4), 2);
}

TEST(History, CarryOverTakesTheStrongerIdentification)
{
    // When the history wins, its direction must be restated in the current corner order, which
    // means subtracting the shift modulo 4. Direction 2 becomes 1 for shift 1, 3 for shift 3, and
    // stays 2 for shift 0.
    struct Case {
        double historyConfidence, currentConfidence;
        int shift;  // how far the current corner order is turned against the history's
        int expectId, expectDirection;
        double expectConfidence;
    } cases[] = {
        {0.8, 0.6, 1, 3, 1, 0.8},  // history wins: direction 2 turned by one
        {0.8, 0.6, 3, 3, 3, 0.8}, {0.8, 0.6, 0, 3, 2, 0.8},
        {0.6, 0.8, 1, 5, 0, 0.8},  // current wins: untouched
        {0.7, 0.7, 1, 5, 0, 0.7},  // equal: untouched
    };
    for (const Case& c : cases) {
        arMarkerHistoryEntry h = entry(makeMarker(1000, 100, 100, 3, 2, c.historyConfidence));
        // The marker is moved by one pixel both ways, so the corners have to be paired by nearness
        // and not by equal coordinates.
        arMarker m = makeMarker(1000, 101, 99, 5, 0, c.currentConfidence, c.shift);
        arMarkerHistoryCarry(&m, 1, &h, 1);
        EXPECT_EQ(m.patternId, c.expectId) << c.shift;
        EXPECT_EQ(m.direction, c.expectDirection) << c.shift;
        // Exact comparison works because the winning confidence is taken over unchanged, not
        // blended with the other.
        EXPECT_EQ(m.confidence, c.expectConfidence) << c.shift;
    }
}

TEST(History, WeakMarkersLoseTheirId)
{
    arMarker markers[3] = {makeMarker(1000, 0, 0, 4, 0, 0.5), makeMarker(1000, 0, 0, 4, 0, 0.49),
                           makeMarker(1000, 0, 0, 4, 0, -1.0)};
    // The limit of 0.5 is itself strong enough. Weak markers stay in the array and lose just their
    // id.
    arMarkerDropWeak(markers, 3);
    EXPECT_EQ(markers[0].patternId, 4);
    EXPECT_EQ(markers[1].patternId, -1);
    EXPECT_EQ(markers[2].patternId, -1);
}

TEST(History, AgeingDropsEntriesReachingFourAndKeepsOrder)
{
    arMarkerHistoryEntry history[4] = {
        entry(makeMarker(900, 0, 0, 0, 0, 0.9), 3), entry(makeMarker(900, 0, 0, 1, 0, 0.9), 1),
        entry(makeMarker(900, 0, 0, 2, 0, 0.9), 3), entry(makeMarker(900, 0, 0, 3, 0, 0.9), 2)};
    // Ages go up before the check: 3 becomes 4 and is dropped, while 1 and 2 become 2 and 3 and
    // survive. Survivors move to the front, so ids 1 and 3 end up at indices 0 and 1.
    ASSERT_EQ(arMarkerHistoryAge(history, 4), 2);
    EXPECT_EQ(history[0].marker.patternId, 1);
    EXPECT_EQ(history[0].age, 2);
    EXPECT_EQ(history[1].marker.patternId, 3);
    EXPECT_EQ(history[1].age, 3);
}

TEST(History, RefreshKeepsOneEntryPerIdAndStopsWhenFull)
{
    arMarkerHistoryEntry history[AR_MARKER_MAX];
    history[0] = entry(makeMarker(900, 50, 50, 7, 1, 0.9), 2);
    arMarker markers[3] = {makeMarker(1000, 10, 10, 7, 0, 0.7),
                           makeMarker(1000, 20, 20, -1, 0, 0.2),
                           makeMarker(1100, 30, 30, 7, 3, 0.6)};
    // Only the first entry is initialised, hence the count of 1. The marker with id -1 adds
    // nothing, and both markers of id 7 overwrite the same entry even though their confidence is
    // below the stored 0.9.
    ASSERT_EQ(arMarkerHistoryRefresh(markers, 3, history, 1), 1);
    EXPECT_EQ(history[0].marker.area, 1100);  // the later marker of id 7
    EXPECT_EQ(history[0].age, 1);

    // These ids start at 100, so id 5 below finds no entry to reuse and would need a free one.
    for (int i = 0; i < AR_MARKER_MAX; i++)
        history[i] = entry(makeMarker(900, 0, 0, 100 + i, 0, 0.9));
    arMarker fresh = makeMarker(1000, 0, 0, 5, 0, 0.9);
    EXPECT_EQ(arMarkerHistoryRefresh(&fresh, 1, history, AR_MARKER_MAX), AR_MARKER_MAX);
    EXPECT_EQ(history[AR_MARKER_MAX - 1].marker.patternId, 100 + AR_MARKER_MAX - 1);
}

TEST(History, HoldAppendsUnmatchedEntriesUntilTheTableIsFull)
{
    // Full capacity is needed although one marker is set, because held entries are written behind
    // it.
    arMarker markers[AR_MARKER_MAX];
    markers[0] = makeMarker(1000, 100, 100, 2, 0, 0.9);
    arMarkerHistoryEntry history[3] = {entry(makeMarker(1000, 100, 100, 2, 0, 0.9)),
                                       entry(makeMarker(1000, 300, 100, 4, 1, 0.8), 2),
                                       entry(makeMarker(1000, 302, 101, 6, 1, 0.8), 2)};
    // The second entry is appended; the third then matches the appended marker.
    ASSERT_EQ(arMarkerHistoryHold(markers, 1, history, 3), 2);
    // The third entry lies (2, 1) away from the marker just appended: 5 / 1000 = 0.005, well under
    // 0.5. Comparing it with the original marker alone would have appended a duplicate.
    EXPECT_EQ(markers[1].patternId, 4);

    // These markers lie on y = 0, at least 100 pixels from every history entry, so none match. The
    // entries would all be appended if there were room.
    for (int i = 0; i < AR_MARKER_MAX; i++) markers[i] = makeMarker(1000, 20.0 * i, 0, -1, 0, 0);
    EXPECT_EQ(arMarkerHistoryHold(markers, AR_MARKER_MAX, history, 3), AR_MARKER_MAX);
}

TEST(History, PairHistoryHoldsTheIdentifiedMarkersOfOneFrame)
{
    arMarker markers[3] = {makeMarker(1000, 10, 10, 1, 0, 0.9),
                           makeMarker(1000, 20, 20, -1, 0, 0.2),
                           makeMarker(1000, 30, 30, 1, 2, 0.8)};
    arMarkerHistoryEntry history[AR_MARKER_MAX];
    // Unlike a refresh, this keeps both markers of id 1 as separate entries, in marker order, and
    // leaves out the one with id -1.
    ASSERT_EQ(arMarkerHistoryReplace(markers, 3, history), 2);
    EXPECT_EQ(history[0].marker.centre[0], 10);
    EXPECT_EQ(history[1].marker.centre[0], 30);
    EXPECT_EQ(history[1].age, 1);
}
