// Where identification loses its score: markers of a pattern set of our own
// making (serif capitals drawn with Cairo, recorded the way a user records a
// pattern) on frames grouped by condition, and markers that are not ours
// (pictures never loaded, binary-coded squares of other systems). Per group:
// found, identified by each mode, and the spread of the scores the precise
// mode computes (true pattern in its turn, its other turns, other patterns,
// and for strangers the best score and its lead).
//
// usage: ident_scores [--frames N] [--seed S] [--set serif|sans|shapes]
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/common/marker_at.h"
#include "camera/camera_param.h"
#include "detect/detect.h"
#include "base/settings.h"
#include "pattern/identify_precise.h"
#include "pattern/table.h"
#include "pattern/write.h"
#include "synth/synth.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kMarkerMm = 80.0;

// A glyph (or a shape when text is empty) black on white, side x side.
arSynthPicture* drawPicture(const char* family, const std::string& text, int shape, int side)
{
    // RGB24 surfaces still use four bytes per pixel, which is why the copy at the end steps by 4.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    if (!text.empty()) {
        cairo_select_font_face(cr, family, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, side * 0.95);
        cairo_text_extents_t e;
        cairo_text_extents(cr, text.c_str(), &e);
        // Centres the ink, not the advance box, by taking off the bearings. With side 256, width
        // 150 and x_bearing 10 the pen starts at 43, the ink spans 53 to 203, and 53 pixels stay
        // free on both sides.
        cairo_move_to(cr, (side - e.width) / 2 - e.x_bearing, (side - e.height) / 2 - e.y_bearing);
        cairo_show_text(cr, text.c_str());
    } else {
        // From here on the shapes use coordinates from 0 to 1, whatever the side. None of the five
        // looks the same after a quarter or half turn, so a direction can be told from each.
        cairo_scale(cr, side, side);
        switch (shape) {
            case 0:
                cairo_arc(cr, 0.35, 0.4, 0.28, 0, 2 * kPi);
                cairo_rectangle(cr, 0.6, 0.6, 0.3, 0.3);
                break;
            case 1:
                cairo_move_to(cr, 0.1, 0.9);
                cairo_line_to(cr, 0.5, 0.1);
                cairo_line_to(cr, 0.9, 0.9);
                cairo_close_path(cr);
                cairo_rectangle(cr, 0.05, 0.05, 0.2, 0.2);
                break;
            case 2:
                cairo_rectangle(cr, 0.1, 0.1, 0.8, 0.25);
                cairo_rectangle(cr, 0.1, 0.45, 0.25, 0.45);
                break;
            case 3:
                cairo_arc(cr, 0.5, 0.5, 0.4, 0, 2 * kPi);
                // The disc is filled early so that the shared fill after the switch paints only
                // the hole, in white.
                cairo_fill(cr);
                cairo_set_source_rgb(cr, 1, 1, 1);
                cairo_arc(cr, 0.62, 0.38, 0.15, 0, 2 * kPi);
                break;
            default:
                cairo_move_to(cr, 0.1, 0.1);
                cairo_line_to(cr, 0.9, 0.1);
                cairo_line_to(cr, 0.1, 0.9);
                cairo_close_path(cr);
                cairo_arc(cr, 0.72, 0.72, 0.16, 0, 2 * kPi);
                break;
        }
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    // Cairo requires a flush before the pixels are read directly, since drawing may still be
    // pending.
    cairo_surface_flush(s);
    arSynthPicture* p = arSynthPictureCreate(side, side);
    const unsigned char* data = cairo_image_surface_get_data(s);
    // Cairo chooses the row length, so rows are found through the stride and not through side * 4.
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            const unsigned char* q = data + y * stride + x * 4;
            uint8_t* o = p->rgb + (y * side + x) * 3;
            // On a little-endian machine an RGB24 pixel lies in memory as blue, green, red,
            // unused; the order is reversed for the picture. The caller owns the returned picture.
            o[0] = q[2], o[1] = q[1], o[2] = q[0];
        }
    cairo_surface_destroy(s);
    return p;
}

// A binary-coded square of another system: black border cell ring around
// bits x bits random cells; it brings its own border.
arSynthPicture* binaryPicture(std::mt19937& random, int bits)
{
    // With bits = 4 this gives 6 cells of 16 pixels, a side of 96. The outer ring stays black
    // because the random loop only visits cells 1 to bits.
    const int cells = bits + 2, cell = 16, side = cells * cell;
    arSynthPicture* p = arSynthPictureCreate(side, side);
    std::vector<int> on(cells * cells, 0);
    for (int y = 1; y <= bits; y++)
        for (int x = 1; x <= bits; x++) on[y * cells + x] = static_cast<int>(random() & 1);
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            // Integer division maps a pixel to its cell: for bits = 4, x = 20 and y = 40 fall in
            // column 1, row 2, entry 13.
            const uint8_t v = on[(y / cell) * cells + x / cell] ? 255 : 0;
            std::fill(p->rgb + (y * side + x) * 3, p->rgb + (y * side + x) * 3 + 3, v);
        }
    return p;
}

// Starts from the defaults each time, so the two modes differ in the precise setting alone: 0 is
// the described mode, 1 the precise one.
void useMode(int precise)
{
    arSettings s = arSettingsDefault();
    s.precise = precise;
    arSettingsSet(&s);
}

// Records the picture's pattern from a clean frontal frame, as record-pattern does.
int recordPattern(const arCameraParam& camera, const arSynthPicture* picture,
                  const std::string& path)
{
    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
    arSynthMarker m = {picture, kMarkerMm, 20.0, {}};
    arSynthMakePose(0, 0, 0, 0, 0, 350, m.pose);
    arSynthRender(frame.data(), camera.width, camera.height, &camera, &m, 1, nullptr, nullptr);
    useMode(0);
    arMarker* markers;
    int count;
    // The frame shows a single marker, so the first detection is taken as the one to record. A
    // negative result from any step tells main to stop.
    if (arMarkerDetectPlain(frame.data(), 100, &markers, &count) < 0 || count < 1) return -1;
    if (arPatternWrite(frame.data(), &markers[0], path.c_str()) < 0) return -1;
    return arPatternLoad(path.c_str());
}

// One entry per marker scored in precise mode. The group is an index into main's groups, and the
// entries feed both the dump and the rule table.
struct Record {
    int group;
    bool stranger, right;  // right: the best is the true pattern in its true turn
    arPatternMatchScores s;
};
std::vector<Record> records;

// Nearest-rank quantile, on a copy so that the caller's order is kept. For 21 values and q = 0.95,
// 0.95 * 20 + 0.5 = 19.5 selects index 19. An empty group yields NAN.
double pct(std::vector<double> v, double q)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

// The two-element counters are indexed by mode. Found and identified rise at most once per frame,
// while wrong counts each false id and can exceed the number of frames, so it is printed as a
// plain count.
struct Group {
    std::string name;
    int frames = 0, found[2] = {0, 0}, identified[2] = {0, 0}, wrong[2] = {0, 0};
    std::vector<double> best, lead;
};

void print(const Group& g)
{
    std::printf(
        "%-34s %5d | found %5.1f %5.1f | id %5.1f %5.1f | wrong %3d %3d | best %5.2f %5.2f %5.2f | ratio %5.2f %5.2f %5.2f\n",
        g.name.c_str(), g.frames, 100.0 * g.found[0] / std::max(1, g.frames),
        100.0 * g.found[1] / std::max(1, g.frames), 100.0 * g.identified[0] / std::max(1, g.frames),
        100.0 * g.identified[1] / std::max(1, g.frames), g.wrong[0], g.wrong[1], pct(g.best, 0.05),
        pct(g.best, 0.5), pct(g.best, 0.95), pct(g.lead, 0.05), pct(g.lead, 0.5),
        pct(g.lead, 0.95));
}

// Draws poses until the marker faces the camera and its corners keep 8 pixels from the image edge;
// at a width of 640, x must lie from 8 to 631. The shifts scale with distance, so at 300 the
// sideways range is -90 to 90. After 100 failed attempts it returns false, and pose and truth must
// not be used.
bool placeMarker(const arCameraParam& camera, std::mt19937& random, double distance, double tilt,
                 double pose[3][4], arSynthTruth* truth)
{
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    for (int attempt = 0; attempt < 100; attempt++) {
        arSynthMakePose(tilt * kDeg * std::cos(uniform(0, 2 * kPi)),
                        tilt * kDeg * std::sin(uniform(0, 2 * kPi)), uniform(0, 2 * kPi),
                        uniform(-0.3, 0.3) * distance, uniform(-0.22, 0.22) * distance, distance,
                        pose);
        if (arSynthProjectCorners(&camera, camera.width, camera.height, kMarkerMm, pose, truth) !=
            0)
            continue;
        bool ok = truth->inside && truth->frontFacing;
        for (int k = 0; k < 4 && ok; k++)
            ok = truth->observed[k][0] >= 8 && truth->observed[k][0] <= camera.width - 9 &&
                 truth->observed[k][1] >= 8 && truth->observed[k][1] <= camera.height - 9;
        if (ok) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    int frames = 400;
    unsigned seed = 1;
    std::string set = "serif";
    // Options are read in pairs, so a last option without a value is ignored, and an unknown one
    // is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--frames")
            frames = std::atoi(argv[i + 1]);
        else if (a == "--seed")
            seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (a == "--set")
            set = argv[i + 1];
    }
    arCameraParam camera;
    if (arCameraRead(QUORVIX_SOURCE_DIR "/Data/camera_para.dat", 1, &camera) < 0) return 1;
    arCameraInstall(&camera);

    std::vector<arSynthPicture*> pictures;
    if (set == "shapes") {
        for (int k = 0; k < 5; k++) pictures.push_back(drawPicture("", "", k, 256));
    } else {
        // Any set name other than shapes or sans ends up with the serif font.
        const char* family = set == "sans" ? "DejaVu Sans Mono" : "DejaVu Serif";
        for (const char* t : {"B", "G", "Q", "R", "8"})
            pictures.push_back(drawPicture(family, t, 0, 256));
    }
    // Runs parallel to pictures: ids[k] belongs to pictures[k]. A failed recording ends the run,
    // since skipping one would shift the later ids.
    std::vector<int> ids;
    for (size_t k = 0; k < pictures.size(); k++) {
        const int id = recordPattern(camera, pictures[k],
                                     "/tmp/ident_scores_" + set + std::to_string(k) + ".patt");
        if (id < 0) {
            std::fprintf(stderr, "ident_scores: cannot record pattern %zu\n", k);
            return 1;
        }
        ids.push_back(id);
    }

    // One generator drives picture choice, binary cells, conditions and placement, so an added or
    // removed draw changes the frames that follow.
    std::mt19937 random(seed);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
    // The order is fixed: the tests on kind below use these positions as numbers, and the rule
    // table at the end takes group 6 as the hard one.
    const char* kinds[] = {"mild",           "small 40-80 px", "blur 1-2",  "dark 0.35-0.6",
                           "uneven 0.3-0.6", "tilt 45-60",     "hard (all)"};
    const int kindCount = sizeof kinds / sizeof kinds[0];
    std::vector<Group> groups(kindCount + 3);
    for (int k = 0; k < kindCount; k++) groups[k].name = kinds[k];
    groups[kindCount].name = "strangers: pictures";
    groups[kindCount + 1].name = "strangers: binary 4x4";
    groups[kindCount + 2].name = "strangers: binary 6x6";

    for (int n = 0; n < frames; n++) {
        // Deals the frames out in turn over ten groups, so 400 frames give each group 40, less
        // those that cannot be placed.
        const int kind = n % (kindCount + 3);
        const bool stranger = kind >= kindCount;
        const int which = static_cast<int>(random() % pictures.size());
        arSynthPicture* strangerPicture = nullptr;
        // Gallery pictures get a seed of their own from the run seed and the frame number; with
        // seed 1, frame 7 uses 7926.
        if (kind == kindCount) strangerPicture = arSynthGalleryPicture(seed * 7919u + n, 64);
        if (kind == kindCount + 1) strangerPicture = binaryPicture(random, 4);
        if (kind == kindCount + 2) strangerPicture = binaryPicture(random, 6);
        arSynthMarker marker = {stranger ? strangerPicture : pictures[which], kMarkerMm, 20.0, {}};
        // Set for the two binary groups alone, as those squares already contain their black ring.
        marker.pictureOnly = kind > kindCount ? 1 : 0;
        arSynthOptions o;
        arSynthDefaultOptions(&o);
        o.background = AR_SYNTH_BACKGROUND_CLUTTER;
        o.blurSigma = 0.5, o.noiseSigma = 2.0;
        double distance = uniform(300, 700), tilt = uniform(0, 40);
        // Group 6 is always hard and a stranger is in about half of its frames. The hard branches
        // below come after the milder draws and overwrite them, so their order matters.
        const bool hard = kind == 6 || (stranger && uniform(0, 1) < 0.5);
        if (kind == 1 || hard) distance = uniform(700, 1400);
        if (kind == 2 || hard) o.blurSigma = uniform(1.0, 2.0);
        if (kind == 3) o.lightGain = uniform(0.35, 0.6);
        if (hard) o.lightGain = uniform(0.35, 0.9);
        if (kind == 4 || hard) {
            o.lightGradientX = uniform(0.2, 0.5) * (uniform(0, 1) < 0.5 ? -1 : 1);
            o.lightGradientY = uniform(0.2, 0.5) * (uniform(0, 1) < 0.5 ? -1 : 1);
        }
        if (kind == 5) tilt = uniform(45, 60);
        if (hard) tilt = uniform(0, 60), o.noiseSigma = uniform(4.0, 9.0);
        o.seed = static_cast<uint32_t>(random());
        arSynthTruth truth;
        // A frame without a valid pose is dropped before it is counted, so the percentages refer
        // to rendered frames. The stranger's picture has to be released on this path too.
        if (!placeMarker(camera, random, distance, tilt, marker.pose, &truth)) {
            arSynthPictureFree(strangerPicture);
            continue;
        }
        arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1, &o, &truth);
        arSynthPictureFree(strangerPicture);
        Group& g = groups[kind];
        g.frames++;
        // Both modes work on the same rendered frame, so a difference between their counts comes
        // from the mode and not from the scene.
        for (int mode = 0; mode < 2; mode++) {
            useMode(mode);
            arMarker* markers;
            int count;
            // A failed detection is treated as an empty list and counts as not found.
            if (arMarkerDetectPlain(frame.data(), 100, &markers, &count) < 0) count = 0;
            const arMarker* m = markerAt(markers, count, truth);
            // Checks the whole list and not just the marker at the true place: an id given to
            // background clutter or to a stranger is wrong too. To be right, place, pattern and
            // direction must all agree.
            for (int i = 0; i < count; i++) {
                if (markers[i].patternId < 0) continue;
                const bool right =
                    !stranger && &markers[i] == m && markers[i].patternId == ids[which] &&
                    markers[i].direction == arSynthTrueDirection(markers[i].corners, &truth);
                if (!right) g.wrong[mode]++;
                arPatternMatchScores w;
                if (!right && mode == 1 &&
                    arPatternScoreMatched(frame.data(), arCurrentCamera.distortion,
                                          markers[i].corners, &w) == 0)
                    std::printf(
                        "wrong id %d (frame %d, %s, at the marker: %s): best %.3f other %.3f turn %.3f blur %.1f\n",
                        markers[i].patternId, n, groups[kind].name.c_str(),
                        &markers[i] == m ? "yes" : "no", w.best, w.other, w.turn, w.blur);
            }
            // Null means that no detection lies at the true place; the wrong ids above have been
            // counted by then.
            if (!m) continue;
            g.found[mode]++;
            if (!stranger && m->patternId == ids[which] &&
                m->direction == arSynthTrueDirection(m->corners, &truth))
                g.identified[mode]++;
            // The scores are taken whether or not the marker was given an id, so the rule table
            // can also judge markers that the precise mode turned down.
            if (mode == 1) {
                Record r;
                r.group = kind;
                r.stranger = stranger;
                if (arPatternScoreMatched(frame.data(), arCurrentCamera.distortion, m->corners,
                                          &r.s) == 0) {
                    r.right = !stranger && r.s.patternId == ids[which] &&
                              r.s.direction == arSynthTrueDirection(m->corners, &truth);
                    records.push_back(r);
                    g.best.push_back(r.s.best);
                    // How many times farther from a perfect 1 the runner-up is than the best, the
                    // runner-up being the better of other pattern and other turn. Best 0.9, other
                    // 0.6 and turn 0.7 give 0.3 / 0.1 = 3. The floor of 1e-6 prevents a division
                    // by zero at a perfect score.
                    g.lead.push_back((1 - std::max(r.s.other, r.s.turn)) /
                                     std::max(1e-6, 1 - r.s.best));
                }
            }
        }
    }
    useMode(0);
    std::printf(
        "set %s, %d frames, seed %u; found/id/wrong: described, precise; best/lead: precise p5 p50 p95\n",
        set.c_str(), frames, seed);
    for (const Group& g : groups) print(g);
    // Writes the raw records when the variable names a file: group, stranger, right, best, other,
    // turn, blur. If the file cannot be opened, the run goes on without it.
    if (const char* dump = std::getenv("IDENT_SCORES_DUMP")) {
        if (FILE* f = std::fopen(dump, "w")) {
            for (const Record& r : records)
                std::fprintf(f, "%d %d %d %.4f %.4f %.4f %.2f\n", r.group, r.stranger, r.right,
                             r.s.best, r.s.other, r.s.turn, r.s.blur);
            std::fclose(f);
        }
    }
    // Rules: accept, other lead, turn lead -> true markers identified (of
    // those scored), wrong (true marker, wrong pattern or turn), strangers taken.
    std::printf("\nrules on the matched score (scored markers: true %zu)\n", records.size());
    // Tries 36 threshold combinations on the stored scores, so no frame has to be rendered or
    // detected again.
    for (double accept : {0.5, 0.6, 0.7})
        for (double kOther : {1.5, 2.0, 3.0, 4.0})
            for (double kTurn : {1.5, 2.0, 3.0}) {
                int right = 0, truths = 0, wrong = 0, taken = 0, hardRight = 0, hardAll = 0;
                for (const Record& r : records) {
                    const double gap = 1 - r.s.best;
                    // With best 0.8 the gap is 0.2, so an other lead of 2 needs other at 0.6 or
                    // below, and a turn lead of 1.5 needs turn at 0.7 or below. Multiplying by the
                    // gap, not dividing, lets a perfect score pass without a special case.
                    const bool yes = r.s.best >= accept && 1 - r.s.other >= kOther * gap &&
                                     1 - r.s.turn >= kTurn * gap;
                    if (r.stranger) {
                        // Strangers leave the loop here, so they enter neither the total of true
                        // markers nor the wrong count.
                        taken += yes;
                        continue;
                    }
                    truths++;
                    right += yes && r.right;
                    wrong += yes && !r.right;
                    // Hard markers are tallied a second time; they are already part of the overall
                    // numbers.
                    if (r.group == 6) hardAll++, hardRight += yes && r.right;
                }
                std::printf(
                    "accept %.2f other %.1f turn %.1f: identified %d of %d, hard %d of %d, wrong %d, strangers taken %d\n",
                    accept, kOther, kTurn, right, truths, hardRight, hardAll, wrong, taken);
            }
    // Our own pictures live until here because each frame may draw any of them.
    for (arSynthPicture* p : pictures) arSynthPictureFree(p);
    return 0;
}
