/*
 * Builds square BGR pictures of side kPictureSide from system fonts, installed photographs and
 * icons, and drawn shapes, then groups them into named pattern sets or one mixed list of
 * strangers. Background photographs alone keep their own size. A file that cannot be read gives a
 * Picture with a name but an empty bgr, and the public functions test for that emptiness. Pattern
 * sets are all or nothing, since one empty picture makes the whole result empty, while strangers
 * and backgrounds drop what is missing and go on. Randomness enters only through the stranger
 * list, from a single generator seeded by the caller.
 */
#include "bench/eval/pictures.h"

#include <cairo.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <random>

namespace heldout {

// The trailing slashes matter: paths are made by joining directory and file name with nothing in
// between.
const char* const kPhotoDir = "/usr/share/doc/opencv-doc/examples/data/";
const char* const kIconDir = "/usr/share/icons/Adwaita/96x96/legacy/";
const char* const kTextureDir = "/usr/lib/python3/dist-packages/skimage/data/";
const char* const kExampleDir = "/usr/share/doc/opencv-doc/examples/";

namespace {

// One glyph, black, centred and scaled to fill 70 % of the square's larger side.
Picture glyph(const std::string& text, const char* family, bool bold, bool italic)
{
    // RGB24 still takes four bytes a pixel, the fourth unused, which is why the Mat below has four
    // channels and not three.
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPictureSide, kPictureSide);
    cairo_t* cr = cairo_create(surface);
    // A new image surface starts zeroed, which is black in this format, so the white ground has to
    // be painted before the black glyph.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, family, italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    // Size 100 is only a trial for measuring. The larger extent becomes the divisor, so the text
    // must leave some ink. With a side of 400 and trial extents of 50 by 70, scale is 280 / 70 = 4
    // and the final font size 400.
    cairo_set_font_size(cr, 100);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    const double scale = 0.7 * kPictureSide / std::max(e.width, e.height);
    cairo_set_font_size(cr, 100 * scale);
    // Measured again at the final size, because hinting can keep extents from growing exactly in
    // proportion.
    cairo_text_extents(cr, text.c_str(), &e);
    // The bearings run from the text origin to the top left corner of the ink. Subtracting them
    // centres the ink itself rather than the origin or the advance width.
    cairo_move_to(cr, kPictureSide / 2.0 - e.x_bearing - e.width / 2,
                  kPictureSide / 2.0 - e.y_bearing - e.height / 2);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_show_text(cr, text.c_str());
    // Pending drawing must reach the pixel buffer before it is read directly.
    cairo_surface_flush(surface);
    // This Mat borrows the surface's memory and row stride. The conversion below writes into
    // p.bgr's own buffer, so it must come before the surface is destroyed.
    cv::Mat bgrx(kPictureSide, kPictureSide, CV_8UC4, cairo_image_surface_get_data(surface),
                 static_cast<size_t>(cairo_image_surface_get_stride(surface)));
    Picture p;
    p.name =
        std::string(family) + (bold ? " Bold" : "") + (italic ? " Italic" : "") + " '" + text + "'";
    cv::cvtColor(bgrx, p.bgr, cv::COLOR_BGRA2BGR);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return p;
}

// A square crop of a photograph: `size` (fraction of the shorter side) at
// (fx, fy) (fractions of the room left); empty when the file is missing.
Picture photo(const std::string& file, double size = 1.0, double fx = 0.5, double fy = 0.5,
              const char* dir = kPhotoDir)
{
    Picture p;
    p.name = file;
    // IMREAD_COLOR gives three 8-bit BGR channels even for a grey file, so every photograph has
    // the same layout as the drawn pictures.
    const cv::Mat image = cv::imread(dir + file, cv::IMREAD_COLOR);
    if (image.empty()) {
        // The comparison with kTextureDir is of pointers, not text: the package is named rightly
        // only when the caller passes that very constant, not an equal string.
        std::fprintf(stderr, "heldout_eval: cannot read %s%s (package %s)\n", dir, file.c_str(),
                     dir == kTextureDir ? "python3-skimage" : "opencv-doc");
        return p;
    }
    // For a 640 x 480 image with size 0.5, side is 240, leaving 400 x 240 of room; fx = fy = 0.5
    // then puts the crop at (200, 120). With size, fx and fy within 0 to 1, truncation keeps the
    // rectangle inside the image.
    const int side = static_cast<int>(size * std::min(image.cols, image.rows));
    const int x = static_cast<int>(fx * (image.cols - side)),
              y = static_cast<int>(fy * (image.rows - side));
    cv::resize(image(cv::Rect(x, y, side, side)), p.bgr, cv::Size(kPictureSide, kPictureSide), 0, 0,
               cv::INTER_AREA);
    return p;
}

// A symbolic icon printed in dark ink: its coverage (alpha) becomes darkness.
Picture icon(const std::string& name)
{
    Picture p;
    p.name = name;
    const std::string path = std::string(kIconDir) + name + "-symbolic.symbolic.png";
    const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
    // Four channels are required because the drawing is taken from the alpha plane alone; the
    // colour planes are ignored.
    if (image.empty() || image.channels() != 4) {
        std::fprintf(stderr, "heldout_eval: cannot read %s (package adwaita-icon-theme)\n",
                     path.c_str());
        return p;
    }
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    cv::Mat ink;
    // Maps alpha linearly to grey as 255 - alpha * 225 / 255: clear pixels become 255, opaque ones
    // 30, and an alpha of 128 about 142. Ink is thus dark grey, never full black.
    planes[3].convertTo(ink, CV_8U, -(255.0 - 30.0) / 255.0, 255.0);
    cv::Mat big;
    cv::resize(ink, big, cv::Size(kPictureSide, kPictureSide), 0, 0, cv::INTER_CUBIC);
    cv::cvtColor(big, p.bgr, cv::COLOR_GRAY2BGR);
    return p;
}

// Turns fractions of the square into fixed point with four fractional bits, the 16 matching the
// shift of 4 in each drawing call. With a side of 400, x = 0.1 becomes 640, meaning pixel 40.
// Change the factor and the shifts together.
cv::Point pt(double x, double y)
{
    return cv::Point(static_cast<int>(x * kPictureSide * 16),
                     static_cast<int>(y * kPictureSide * 16));
}

// Fills one outline whose corners are joined in the order given, the last back to the first.
void poly(cv::Mat& m, std::initializer_list<std::pair<double, double>> points,
          const cv::Scalar& colour)
{
    std::vector<cv::Point> v;
    for (const auto& q : points) v.push_back(pt(q.first, q.second));
    cv::fillPoly(m, std::vector<std::vector<cv::Point>>{v}, colour, cv::LINE_AA, 4);
}

void disc(cv::Mat& m, double x, double y, double r, const cv::Scalar& colour)
{
    // The shift applies to the radius as well as the centre, so the radius is scaled by 16 too.
    cv::circle(m, pt(x, y), static_cast<int>(r * kPictureSide * 16), colour, cv::FILLED,
               cv::LINE_AA, 4);
}

// Shapes a user draws, each reading differently when turned. Coordinates are
// fractions of the square.
Picture shape(const std::string& kind)
{
    // A kind that matches no branch comes back as a plain white square, which is not empty and so
    // passes complete(). Names in the callers' lists must match the strings here exactly.
    Picture p;
    p.name = "shape " + kind;
    p.bgr = cv::Mat(kPictureSide, kPictureSide, CV_8UC3, cv::Scalar(255, 255, 255));
    // Channel order is blue, green, red.
    const cv::Scalar black(0, 0, 0), red(40, 40, 200), blue(180, 90, 20);
    if (kind == "corner triangle") {
        poly(p.bgr, {{0.1, 0.1}, {0.9, 0.1}, {0.1, 0.9}}, black);
    } else if (kind == "L") {
        poly(p.bgr, {{0.15, 0.1}, {0.4, 0.1}, {0.4, 0.65}, {0.85, 0.65}, {0.85, 0.9}, {0.15, 0.9}},
             black);
    } else if (kind == "arrow") {
        poly(p.bgr,
             {{0.1, 0.4},
              {0.55, 0.4},
              {0.55, 0.2},
              {0.9, 0.5},
              {0.55, 0.8},
              {0.55, 0.6},
              {0.1, 0.6}},
             black);
    } else if (kind == "disc and bar") {
        disc(p.bgr, 0.35, 0.35, 0.22, red);
        poly(p.bgr, {{0.55, 0.65}, {0.9, 0.65}, {0.9, 0.85}, {0.55, 0.85}}, black);
    } else if (kind == "moon and dot") {
        disc(p.bgr, 0.45, 0.5, 0.33, blue);
        // The white disc, painted over the blue one and shifted right and slightly up, leaves a
        // crescent open to the right. The order of the two calls makes the shape.
        disc(p.bgr, 0.6, 0.45, 0.28, cv::Scalar(255, 255, 255));
        disc(p.bgr, 0.8, 0.8, 0.08, black);
    } else if (kind == "off-centre cross") {
        // The bars cross at (0.375, 0.375) rather than in the middle, so a quarter turn moves the
        // crossing towards another corner.
        poly(p.bgr, {{0.3, 0.1}, {0.45, 0.1}, {0.45, 0.9}, {0.3, 0.9}}, black);
        poly(p.bgr, {{0.1, 0.3}, {0.9, 0.3}, {0.9, 0.45}, {0.1, 0.45}}, black);
    } else if (kind == "ring and square") {
        disc(p.bgr, 0.4, 0.4, 0.3, black);
        // The white disc cuts the hole, leaving a ring 0.13 of the side wide; it must follow the
        // black one.
        disc(p.bgr, 0.4, 0.4, 0.17, cv::Scalar(255, 255, 255));
        poly(p.bgr, {{0.7, 0.7}, {0.9, 0.7}, {0.9, 0.9}, {0.7, 0.9}}, red);
    } else if (kind == "half disc") {
        disc(p.bgr, 0.5, 0.5, 0.38, black);
        // White from y = 0.5 down hides the lower half; the rectangle reaches 0.9, just past the
        // disc's lowest point at 0.88.
        poly(p.bgr, {{0.1, 0.5}, {0.9, 0.5}, {0.9, 0.9}, {0.1, 0.9}}, cv::Scalar(255, 255, 255));
    } else if (kind == "bar and two dots") {
        poly(p.bgr, {{0.1, 0.1}, {0.35, 0.1}, {0.35, 0.9}, {0.1, 0.9}}, black);
        disc(p.bgr, 0.65, 0.3, 0.14, red);
        disc(p.bgr, 0.7, 0.72, 0.1, black);
    } else if (kind == "triangle and bar") {
        poly(p.bgr, {{0.5, 0.1}, {0.85, 0.6}, {0.15, 0.6}}, red);
        poly(p.bgr, {{0.1, 0.75}, {0.6, 0.75}, {0.6, 0.9}, {0.1, 0.9}}, black);
    } else if (kind == "three dots") {
        disc(p.bgr, 0.25, 0.25, 0.15, black);
        disc(p.bgr, 0.7, 0.35, 0.12, blue);
        disc(p.bgr, 0.4, 0.75, 0.15, black);
    } else if (kind == "chevron") {
        poly(p.bgr, {{0.1, 0.2}, {0.3, 0.2}, {0.7, 0.5}, {0.3, 0.8}, {0.1, 0.8}, {0.5, 0.5}}, black);
        disc(p.bgr, 0.82, 0.2, 0.08, red);
    } else if (kind == "two squares") {
        poly(p.bgr, {{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.5}, {0.1, 0.5}}, black);
        poly(p.bgr, {{0.6, 0.55}, {0.85, 0.55}, {0.85, 0.8}, {0.6, 0.8}}, red);
    }
    return p;
}

// A random drawing of 2-5 polygons, discs and thick lines.
Picture randomShape(std::mt19937& random, int index)
{
    // Every draw advances the caller's generator, so a picture depends on all the draws made
    // before it, and adding or removing one changes the pictures that follow.
    auto u = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    Picture p;
    p.name = "random shape " + std::to_string(index);
    p.bgr = cv::Mat(kPictureSide, kPictureSide, CV_8UC3, cv::Scalar(255, 255, 255));
    const int parts = 2 + static_cast<int>(random() % 4);
    for (int i = 0; i < parts; i++) {
        // About half the parts are black, the rest any colour. Later parts paint over earlier
        // ones.
        const cv::Scalar colour =
            random() % 2 ? cv::Scalar(0, 0, 0) : cv::Scalar(u(0, 255), u(0, 255), u(0, 255));
        switch (random() % 3) {
            case 0: {
                std::vector<cv::Point> v;
                // Three to six corners in random order, so the outline may cross itself.
                const int n = 3 + static_cast<int>(random() % 4);
                for (int k = 0; k < n; k++) v.push_back(pt(u(0.05, 0.95), u(0.05, 0.95)));
                cv::fillPoly(p.bgr, std::vector<std::vector<cv::Point>>{v}, colour, cv::LINE_AA, 4);
                break;
            }
            case 1:
                disc(p.bgr, u(0.2, 0.8), u(0.2, 0.8), u(0.08, 0.3), colour);
                break;
            default:
                // Only the end points are in fixed point. Thickness is in whole pixels, 10 to 39,
                // and does not grow with kPictureSide.
                cv::line(p.bgr, pt(u(0.05, 0.95), u(0.05, 0.95)), pt(u(0.05, 0.95), u(0.05, 0.95)),
                         colour, static_cast<int>(u(10, 40)), cv::LINE_AA, 4);
        }
    }
    return p;
}

// An empty bgr is the mark photo() and icon() leave on failure. A set with no pictures counts as
// complete.
bool complete(const PatternSet& set)
{
    for (const Picture& p : set.pictures)
        if (p.bgr.empty()) return false;
    return true;
}

}  // namespace

// Returns five sets of five pictures, or an empty vector when any photograph or icon could not be
// loaded; a partly filled result is never handed out.
std::vector<PatternSet> reportedSets()
{
    std::vector<PatternSet> sets(5);
    sets[0].name = "letters";
    sets[0].what = "capitals A E G K R, DejaVu Sans Bold";
    for (const char* c : {"A", "E", "G", "K", "R"})
        sets[0].pictures.push_back(glyph(c, "DejaVu Sans", true, false));
    sets[1].name = "digits";
    sets[1].what = "digits 2 3 4 5 7, DejaVu Sans Bold";
    for (const char* c : {"2", "3", "4", "5", "7"})
        sets[1].pictures.push_back(glyph(c, "DejaVu Sans", true, false));
    sets[2].name = "photos";
    sets[2].what =
        "photographs from opencv-doc: fruits, baboon, HappyFish, butterfly, squirrel_cls";
    for (const char* f :
         {"fruits.jpg", "baboon.jpg", "HappyFish.jpg", "butterfly.jpg", "squirrel_cls.jpg"})
        sets[2].pictures.push_back(photo(f));
    sets[3].name = "icons";
    sets[3].what =
        "Adwaita symbolic icons: calculator, battery caution, text editor, users, terminal";
    for (const char* n : {"accessories-calculator", "battery-caution", "text-editor",
                          "system-users", "utilities-terminal"})
        sets[3].pictures.push_back(icon(n));
    sets[4].name = "shapes";
    sets[4].what = "shapes: corner triangle, L, arrow, disc and bar, moon and dot";
    for (const char* k : {"corner triangle", "L", "arrow", "disc and bar", "moon and dot"})
        sets[4].pictures.push_back(shape(k));
    for (const PatternSet& s : sets)
        if (!complete(s)) return {};
    return sets;
}

std::vector<PatternSet> tuningSets()
{
    std::vector<PatternSet> sets(6);
    // The reference stays valid because the vector gets its full size up front; growing it later
    // could leave the reference dangling.
    PatternSet& set = sets[0];
    set.name = "tune";
    set.what =
        "digits 1 6, DejaVu Serif Bold, and shapes: off-centre cross, two squares, ring and square";
    // No 0, 8 or 9: they read the same turned, or as a 6 turned.
    for (const char* c : {"1", "6"}) set.pictures.push_back(glyph(c, "DejaVu Serif", true, false));
    for (const char* k : {"off-centre cross", "two squares", "ring and square"})
        set.pictures.push_back(shape(k));
    // Photographs and shapes apart from every reported set, background and
    // stranger (nor another view of the same scene).
    sets[1].name = "tune-photos";
    sets[1].what =
        "photographs from opencv-doc: chicky_512, Blender_Suzanne1, licenseplate_motion, ela_original, cards";
    for (const char* f : {"chicky_512.png", "Blender_Suzanne1.jpg", "licenseplate_motion.jpg",
                          "ela_original.jpg", "cards.png"})
        sets[1].pictures.push_back(photo(f));
    sets[2].name = "tune-shapes";
    // No T: the strangers hold DejaVu Sans Bold's T, the same picture.
    sets[2].what = "shapes: half disc, bar and two dots, triangle and bar, three dots, chevron";
    for (const char* k :
         {"half disc", "bar and two dots", "triangle and bar", "three dots", "chevron"})
        sets[2].pictures.push_back(shape(k));
    // Natural photographs of fine texture, as scikit-image ships them.
    sets[3].name = "tune-textures";
    sets[3].what =
        "photographs from scikit-image: astronaut, camera, chelsea, coffee, motorcycle_left";
    // The crop arguments repeat the defaults, the largest centred square, because the directory is
    // the last parameter.
    for (const char* f :
         {"astronaut.png", "camera.png", "chelsea.png", "coffee.png", "motorcycle_left.png"})
        sets[3].pictures.push_back(photo(f, 1.0, 0.5, 0.5, kTextureDir));
    // Photographs a user would print, of objects and scenes, from the same
    // package; dark skies and flat grey ground among them.
    sets[4].name = "tune-photos2";
    sets[4].what = "photographs from scikit-image: rocket, coins, ihc, retina, moon";
    for (const char* f : {"rocket.jpg", "coins.png", "ihc.png", "retina.jpg", "moon.png"})
        sets[4].pictures.push_back(photo(f, 1.0, 0.5, 0.5, kTextureDir));
    // Colourful photographs of things and scenes, as a user would print them,
    // from opencv-doc's examples: a potted plant, a robin, books on a floor, a
    // street with a parking sign, a shop front. (Scikit-image's field of
    // galaxies is no such picture: nearly black, it is most of its border's ink.)
    sets[5].name = "tune-photos3";
    sets[5].what =
        "photographs from opencv-doc's examples: plant, robin, books, street sign, shop front";
    // These paths include subdirectories, since kExampleDir lies one level above kPhotoDir. The
    // whole relative path also becomes the picture's name.
    for (const char* f : {"alphamat/input_images/plant.jpg", "hfs/data/000.jpg", "data/left.jpg",
                          "text/scenetext01.jpg", "text/scenetext06.jpg"})
        sets[5].pictures.push_back(photo(f, 1.0, 0.5, 0.5, kExampleDir));
    // Sets the tuning flag on each set before its check, so every set returned carries it.
    for (PatternSet& s : sets) {
        s.tuning = true;
        if (!complete(s)) return {};
    }
    return sets;
}

// Builds all four kinds in full before count is looked at, so a small count saves no work. With
// the same seed and files, a shorter list is the beginning of a longer one.
std::vector<Picture> strangerPictures(int count, unsigned seed)
{
    std::vector<Picture> glyphs, icons, crops, shapes;
    // Characters no set loads, in three faces.
    for (const char* c : {"B", "C", "D", "F", "H", "J", "L", "M", "N", "P", "Q", "S", "T", "U", "V",
                          "W", "X", "Y", "Z"})
        glyphs.push_back(glyph(c, "DejaVu Sans", true, false));
    for (char c = 'a'; c <= 'z'; c++)
        if (c != 'k') glyphs.push_back(glyph(std::string(1, c), "DejaVu Serif", false, false));
    for (const char* c : {"0", "9", "#", "%", "&", "?", "@", "$"})
        glyphs.push_back(glyph(c, "DejaVu Sans", false, true));
    // clang-format off
    for (const char* n :
         {"accessories-character-map", "accessories-dictionary", "help-browser", "applets-screenshooter",
          "gnome-power-manager", "goa-panel", "help-contents", "help-faq", "multimedia-volume-control",
          "preferences-color", "preferences-desktop-accessibility", "preferences-desktop-appearance",
          "preferences-desktop-apps", "preferences-desktop-display", "preferences-desktop-font",
          "preferences-desktop-keyboard-shortcuts", "preferences-desktop-keyboard", "preferences-desktop-locale",
          "preferences-desktop-multitasking", "preferences-desktop-remote-desktop", "preferences-desktop-screensaver",
          "preferences-desktop-wallpaper", "preferences-system-details", "preferences-system-devices",
          "preferences-system-network-proxy", "preferences-system-network", "preferences-system-notifications",
          "preferences-system-parental-controls", "preferences-system-privacy", "preferences-system-search",
          "preferences-system-sharing", "preferences-system-time", "system-file-manager", "system-software-install",
          "user-info", "web-browser"}) {
        // A missing icon is reported and skipped here, instead of voiding the whole result as in
        // the pattern sets.
        Picture p = icon(n);
        if (!p.bgr.empty()) icons.push_back(p);
    }
    // clang-format on
    std::mt19937 random(seed);
    auto u = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    const char* const photos[] = {
        "home.jpg",   "building.jpg", "orange.jpg",   "apple.jpg",   "starry_night.jpg",
        "messi5.jpg", "aero1.jpg",    "smarties.png", "leuvenA.jpg", "basketball1.png"};
    for (int i = 0; i < 80; i++) {
        // Each of the ten photographs gets eight crops, with sides from 35 % of the shorter side
        // up to all of it. The random arguments are drawn even when the file is missing, so the
        // random shapes below do not depend on which photographs are installed.
        Picture p = photo(photos[i % 10], u(0.35, 1.0), u(0, 1), u(0, 1));
        if (!p.bgr.empty()) crops.push_back(p);
    }
    for (int i = 0; i < 120; i++) shapes.push_back(randomShape(random, i));
    // Taken in turn from each kind, so that any count mixes them.
    std::vector<Picture> out;
    std::vector<Picture>* kinds[] = {&glyphs, &icons, &crops, &shapes};
    // One read position for each kind, in the order of kinds.
    size_t next[4] = {0, 0, 0, 0};
    // A count of 6 gives glyph, icon, crop, shape, glyph, icon. A kind that has run out is passed
    // over while the others go on. At most 52 + 36 + 80 + 120 = 288 pictures exist, so for a
    // larger count it is the bound on i that ends the loop, and the list comes back shorter than
    // asked.
    for (int i = 0; static_cast<int>(out.size()) < count && i < 100000; i++) {
        const int k = i % 4;
        if (next[k] < kinds[k]->size()) out.push_back((*kinds[k])[next[k]++]);
    }
    return out;
}

// Gives whole photographs, neither cropped nor resized. Unreadable files are left out without a
// message, so the list may be shorter than the names below, or empty, and an index does not
// identify a file.
std::vector<cv::Mat> backgroundPhotos()
{
    std::vector<cv::Mat> out;
    for (const char* f :
         {"graf1.png", "leuvenB.jpg", "aloeL.jpg", "blox.jpg", "board.jpg", "box_in_scene.png",
          "rubberwhale1.png", "stuff.jpg", "pic1.png", "notes.png"}) {
        cv::Mat m = cv::imread(std::string(kPhotoDir) + f, cv::IMREAD_COLOR);
        if (!m.empty()) out.push_back(m);
    }
    return out;
}

}  // namespace heldout
