// Identity through bad frames with history: kept on the same marker through
// motion blur and a fingertip, never handed to another square.
#include <cstring>
#include <functional>

#include "detect/history.h"
#include "precise_fixture.h"

namespace precise_test {
namespace {

using Scene = std::function<void(double t, std::vector<arSynthMarker>&)>;

class PreciseTrack : public Precise {
protected:
    // The scene at time t (seconds), averaged over `exposure` seconds: motion blur.
    std::vector<uint8_t> clipFrame(const Scene& scene, double t, double exposure, uint32_t seed,
                                   std::vector<arSynthTruth>* truths, double gain = 1.0)
    {
        constexpr int kSub = 4;
        const size_t size = static_cast<size_t>(camera.width) * camera.height * 4;
        std::vector<float> sum(size, 0.0f);
        std::vector<uint8_t> sub(size), frame(size);
        std::vector<arSynthMarker> markers;
        for (int s = 0; s < kSub; s++) {
            markers.clear();
            scene(t + exposure * ((s + 0.5) / kSub - 0.5), markers);
            arSynthOptions options;
            arSynthDefaultOptions(&options);
            options.background = AR_SYNTH_BACKGROUND_PLAIN;
            options.lightGain = gain;
            options.blurSigma = 0.5;
            options.noiseSigma = 4.0;
            options.seed = seed * kSub + s;
            EXPECT_EQ(
                arSynthRender(sub.data(), camera.width, camera.height, &camera, markers.data(),
                              static_cast<int>(markers.size()), &options, nullptr),
                0);
            for (size_t i = 0; i < size; i++) sum[i] += sub[i];
        }
        for (size_t i = 0; i < size; i++) frame[i] = static_cast<uint8_t>(sum[i] / kSub + 0.5f);
        markers.clear();
        scene(t, markers);
        truths->resize(markers.size());
        for (size_t m = 0; m < markers.size(); m++)
            arSynthProjectCorners(&camera, camera.width, camera.height, markers[m].width,
                                  markers[m].pose, &(*truths)[m]);
        return frame;
    }
    // An empty frame three times: the history of earlier tests is gone.
    void forget()
    {
        std::vector<uint8_t> blank(static_cast<size_t>(camera.width) * camera.height * 4, 128);
        arMarker* markers;
        int count;
        for (int i = 0; i < 4; i++) arMarkerDetect(blank.data(), 100, &markers, &count);
    }
    // Our id at the truth's place: 1 in the true direction, -1 in another, 0 none.
    static int reported(const arMarker* markers, int count, const arSynthTruth& truth, int id)
    {
        const arMarker* m = markerAt(markers, count, truth);
        if (!m || m->patternId != id) return 0;
        return m->direction == arSynthTrueDirection(m->corners, &truth) ? 1 : -1;
    }
};

void paintSkin(std::vector<uint8_t>& frame, int width, double x, double y, double r)
{
    for (int py = static_cast<int>(y - r); py <= static_cast<int>(y + r); py++)
        for (int px = static_cast<int>(x - r); px <= static_cast<int>(x + r); px++) {
            if (std::hypot(px - x, py - y) > r) continue;
            uint8_t* p = &frame[(static_cast<size_t>(py) * width + px) * 4];
            p[0] = 120, p[1] = 150, p[2] = 200;
        }
}

TEST_F(PreciseTrack, IdentityHoldsThroughMotionBlurAndAFingertip)
{
    setPrecise(1);
    forget();
    // 0.6 m/s across at 60 cm: about 23 px a frame. Ten frames from the
    // fifth on are exposed for 1/40 s (about 17 px of blur), and a fingertip
    // covers part of the picture.
    Scene scene = [&](double t, std::vector<arSynthMarker>& m) {
        arSynthMarker marker = {picture, 80.0, 20.0, {}};
        arSynthMakePose(15 * kDeg, 5 * kDeg, 20 * kDeg, -150 + 600 * t, 10, 600, marker.pose);
        m.push_back(marker);
    };
    int plainMissed = 0;
    for (int n = 0; n < 16; n++) {
        SCOPED_TRACE(n);
        const bool bad = n >= 5 && n < 15;
        std::vector<arSynthTruth> truths;
        std::vector<uint8_t> frame =
            clipFrame(scene, n / 30.0, bad ? 1 / 40.0 : 1 / 500.0, n + 1, &truths);
        if (bad) {
            double cx = 0, cy = 0;
            for (int k = 0; k < 4; k++)
                cx += truths[0].observed[k][0] / 4, cy += truths[0].observed[k][1] / 4;
            const double side = std::hypot(truths[0].observed[1][0] - truths[0].observed[0][0],
                                           truths[0].observed[1][1] - truths[0].observed[0][1]);
            paintSkin(frame, camera.width, cx + 0.05 * side, cy + 0.05 * side, 0.15 * side);
        }
        arMarker* markers;
        int count;
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        plainMissed += reported(markers, count, truths[0], patternId) != 1;
        ASSERT_EQ(arMarkerDetect(frame.data(), 100, &markers, &count), 0);
        EXPECT_EQ(reported(markers, count, truths[0], patternId), 1);
    }
    // The frames were bad enough that identification alone drops the marker.
    EXPECT_GE(plainMissed, 5);
}

TEST_F(PreciseTrack, IdentityIsNeverPassedToAnotherMarker)
{
    setPrecise(1);
    arSynthPicture* stranger = arSynthGalleryPicture(11, 64);
    ASSERT_NE(stranger, nullptr);
    // A stranger holding a faint copy of ours: the single-sample score reads
    // it as ours at about 0.55, as it reads many a photograph's crop.
    constexpr double kOursShare = 0.3;
    arSynthPicture* halfOurs = arSynthPictureCreate(picture->width, picture->height);
    {
        arSynthPicture* other = arSynthGalleryPicture(23, picture->width);
        ASSERT_NE(other, nullptr);
        for (int y = 0; y < picture->height; y++)
            for (int x = 0; x < picture->width; x++)
                for (int c = 0; c < 3; c++) {
                    const size_t i = (static_cast<size_t>(y) * picture->width + x) * 3 + c;
                    const size_t o = (static_cast<size_t>(y % other->height) * other->width +
                                      x % other->width) * 3 + c;
                    halfOurs->rgb[i] = static_cast<uint8_t>(
                        kOursShare * picture->rgb[i] + (1 - kOursShare) * other->rgb[o] + 0.5);
                }
        arSynthPictureFree(other);
    }
    struct Case {
        const char* name;
        Scene scene;
        int ours;              // how many of the drawn markers are ours (the first ones)
        int darkFrom, darkTo;  // frames drawn at 45 % light
    };
    const Case cases[] = {
        // A stranger takes our marker's place from the tenth frame, both blurred by motion.
        {"stranger where ours was",
         [&](double t, std::vector<arSynthMarker>& m) {
             arSynthMarker marker = {t < 9.5 / 30 ? picture : stranger, 80.0, 20.0, {}};
             arSynthMakePose(15 * kDeg, 0, 40 * kDeg, -60 + 300 * t, 0, 600, marker.pose);
             m.push_back(marker);
         },
         0, 0, 0},
        // The same with a stranger that half resembles ours, held still.
        {"half-alike stranger where ours was",
         [&](double t, std::vector<arSynthMarker>& m) {
             arSynthMarker marker = {t < 9.5 / 30 ? picture : halfOurs, 80.0, 20.0, {}};
             arSynthMakePose(15 * kDeg, 0, 40 * kDeg, -40, 0, 600, marker.pose);
             m.push_back(marker);
         },
         0, 0, 0},
        // Two of our markers, turned 90 degrees apart, the nearer one passing
        // in front while the light is low.
        {"two of ours crossing",
         [&](double t, std::vector<arSynthMarker>& m) {
             arSynthMarker far = {picture, 80.0, 20.0, {}}, near = far;
             arSynthMakePose(10 * kDeg, 0, 0, -200 + 400 * t, 0, 700, far.pose);
             arSynthMakePose(-10 * kDeg, 0, 90 * kDeg, 170 - 340 * t, 10, 600, near.pose);
             m.push_back(far);
             m.push_back(near);
         },
         2, 8, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        int oursSeen = 0;
        for (int n = 0; n < 30; n++) {
            std::vector<arSynthTruth> truths;
            const double gain = n >= c.darkFrom && n < c.darkTo ? 0.45 : 1.0;
            const std::vector<uint8_t> frame =
                clipFrame(c.scene, n / 30.0, 1 / 60.0, n + 1, &truths, gain);
            arMarker* markers;
            int count;
            ASSERT_EQ(arMarkerDetect(frame.data(), 100, &markers, &count), 0);
            for (size_t m = 0; m < truths.size(); m++) {
                const int r = reported(markers, count, truths[m], patternId);
                if (n < 10 || static_cast<int>(m) < c.ours) {
                    // Ours: never in a wrong direction.
                    EXPECT_NE(r, -1) << n << " " << m;
                    oursSeen += r == 1;
                } else {
                    EXPECT_EQ(r, 0) << n;
                }
            }
        }
        EXPECT_GT(oursSeen, 8);
    }
    arSynthPictureFree(halfOurs);
    arSynthPictureFree(stranger);
}

// The carry refuses when a track and a square do not pair up alone, and
// stops after half a second at 30 fps without a fresh identification.
TEST_F(PreciseTrack, AmbiguousPairsAreNotCarriedAndCarriesEnd)
{
    setPrecise(1);
    double pose[3][4];
    arSynthMakePose(20 * kDeg, 0, 30 * kDeg, 0, 0, 500, pose);
    arSynthTruth truth;
    const std::vector<uint8_t> frame = render(pose, 0.5, 2.0, 0.0, &truth);
    arMarker* found;
    int count;
    ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &found, &count), 0);
    const arMarker* seen = markerAt(found, count, truth);
    ASSERT_NE(seen, nullptr);
    ASSERT_EQ(seen->patternId, patternId);
    arMarker known = *seen, weak = *seen, beside = *seen;
    weak.patternId = -1;
    weak.confidence = 0;
    for (auto& corner : beside.corners) corner[0] += 2.0;
    beside.patternId = -1;

    struct Case {
        const char* name;
        std::vector<arMarker> before, now;
        bool carried;
    };
    const Case cases[] = {
        {"one track, one square", {known}, {weak}, true},
        {"one track, two squares", {known}, {weak, beside}, false},
        {"two tracks, one square",
         {known,
          [&] {
              arMarker m = known;
              for (auto& c : m.corners) c[0] += 2.0;
              return m;
          }()},
         {weak},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arMarkerTrack tracks[AR_MARKER_MAX];
        std::vector<arMarker> before = c.before, now = c.now;
        int tracked = arMarkerTrackStep(frame.data(), camera.distortion, before.data(),
                                        static_cast<int>(before.size()), tracks, 0);
        ASSERT_EQ(tracked, static_cast<int>(before.size()));
        arMarkerTrackStep(frame.data(), camera.distortion, now.data(), static_cast<int>(now.size()),
                          tracks, tracked);
        EXPECT_EQ(now[0].patternId, c.carried ? patternId : -1);
        if (c.carried) {
            EXPECT_EQ(now[0].direction, known.direction);
        }
    }

    arMarkerTrack tracks[AR_MARKER_MAX];
    arMarker first = known;
    int tracked = arMarkerTrackStep(frame.data(), camera.distortion, &first, 1, tracks, 0);
    int carried = 0;
    for (int n = 0; n < 20; n++) {
        arMarker m = weak;
        tracked = arMarkerTrackStep(frame.data(), camera.distortion, &m, 1, tracks, tracked);
        carried += m.patternId == patternId;
    }
    EXPECT_EQ(carried, 15);
}

// A track follows the square of a speeding marker through frames where its
// picture does not read (a stranger's picture stands in for an unreadable
// one): those squares stay unidentified, and when the picture reads again,
// far beyond where the last read frame's motion would put it, the track
// still pairs with it and carries the identity.
TEST_F(PreciseTrack, AFollowedSquareGetsTheIdOnlyWhenItReadsAgain)
{
    setPrecise(1);
    arSynthPicture* stranger = arSynthGalleryPicture(11, 64);
    ASSERT_NE(stranger, nullptr);
    arMarkerTrack tracks[AR_MARKER_MAX];
    int tracked = 0;
    const double x[] = {-120, -112, -98, -78, -52, -20, 18};  // mm at 500 mm: speeding up
    for (int n = 0; n < 7; n++) {
        SCOPED_TRACE(n);
        const bool reads = n == 0 || n == 6;
        double pose[3][4];
        arSynthMakePose(20 * kDeg, 0, 30 * kDeg, x[n], 0, 500, pose);
        arSynthTruth truth;
        const std::vector<uint8_t> frame =
            render(pose, 0.5, 2.0, 0.0, &truth, reads ? nullptr : stranger, n + 1);
        arMarker* found;
        int count;
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &found, &count), 0);
        const arMarker* seen = markerAt(found, count, truth);
        ASSERT_NE(seen, nullptr);
        arMarker m = *seen;
        ASSERT_EQ(m.patternId, reads ? patternId : -1);
        if (n > 0) {
            m.patternId = -1;  // a frame whose own identification is too weak
            m.confidence = 0;
        }
        tracked = arMarkerTrackStep(frame.data(), camera.distortion, &m, 1, tracks, tracked);
        EXPECT_EQ(m.patternId, reads ? patternId : -1);
        if (reads) {
            EXPECT_EQ(m.direction, arSynthTrueDirection(m.corners, &truth));
        }
    }
    arSynthPictureFree(stranger);
}

// A square skipped as unlike any pattern keeps its contour's sides; a track
// that carries our identity onto it must give it the edge search's corners,
// as exact as an identified marker's. The skipped square is a stranger's
// picture in the same border at the same place, read by the track on the
// frame that shows our marker there.
TEST_F(PreciseTrack, ACarriedSkippedSquareGetsRefinedCorners)
{
    setPrecise(1);
    arSynthPicture* stranger = arSynthGalleryPicture(3, 64);  // unlike our pattern
    ASSERT_NE(stranger, nullptr);
    double pose[3][4];
    arSynthMakePose(25 * kDeg, 10 * kDeg, 30 * kDeg, 20, -10, 600, pose);
    arSynthTruth truth;
    const std::vector<uint8_t> ours = render(pose, 0.8, 2.0, 0.0, &truth, nullptr, 1);
    const std::vector<uint8_t> other = render(pose, 0.8, 2.0, 0.0, &truth, stranger, 1);
    arSynthPictureFree(stranger);
    arMarker* found;
    int count;
    ASSERT_EQ(arMarkerDetectPlain(ours.data(), 100, &found, &count), 0);
    const arMarker* seen = markerAt(found, count, truth);
    ASSERT_NE(seen, nullptr);
    ASSERT_EQ(seen->patternId, patternId);
    arMarker known = *seen;
    arMarkerTrack tracks[AR_MARKER_MAX];
    int tracked = arMarkerTrackStep(ours.data(), camera.distortion, &known, 1, tracks, 0);

    ASSERT_EQ(arMarkerDetectPlain(other.data(), 100, &found, &count), 0);
    seen = markerAt(found, count, truth);
    ASSERT_NE(seen, nullptr);
    ASSERT_EQ(seen->patternId, -1);
    arMarker skipped = *seen;
    arMarkerTrackStep(ours.data(), camera.distortion, &skipped, 1, tracks, tracked);
    ASSERT_EQ(skipped.patternId, patternId);
    double mean, worst;
    cornerError(skipped, truth, &mean, &worst);
    EXPECT_LT(worst, 0.1);
    cornerError(known, truth, &mean, &worst);
    EXPECT_LT(worst, 0.1);
}

}  // namespace
}  // namespace precise_test
