// Pictures of markers that are not ours: seeded shapes in seeded colours, for
// checking that such markers are never taken for a loaded pattern.
#include <cmath>
#include <random>

#include "synth/synth.h"

// Draws a background, then 2 to 8 random shapes over it, later ones covering earlier ones. Returns
// null for a size outside 8..1024 or when the picture cannot be created.
arSynthPicture* arSynthGalleryPicture(uint32_t seed, int32_t size)
{
    if (size < 8 || size > 1024) return nullptr;
    arSynthPicture* picture = arSynthPictureCreate(size, size);
    if (picture == nullptr) return nullptr;
    // All draws share this generator, so adding, removing or reordering one changes everything
    // after it for the same seed.
    std::mt19937 random(seed);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    // Half the pictures are dark shapes on white paper, like most printed markers.
    const bool printed = uniform(0, 1) < 0.5;
    auto colour = [&](uint8_t out[3]) {
        const bool grey = printed || uniform(0, 1) < 0.5;
        // Drawn even when the colour turns out not to be grey; it is then unused but still
        // advances the generator.
        const int g = static_cast<int>(uniform(0, 255));
        for (int c = 0; c < 3; c++)
            out[c] = static_cast<uint8_t>(grey ? g : static_cast<int>(uniform(0, 255)));
    };
    uint8_t background[3];
    colour(background);
    if (printed) background[0] = background[1] = background[2] = 235;
    for (int32_t i = 0; i < size * size; i++)
        for (int c = 0; c < 3; c++) picture->rgb[i * 3 + c] = background[c];

    // The upper bound is exclusive: a draw of 6.9 is cut to 6 and gives 8 shapes.
    const int shapes = 2 + static_cast<int>(uniform(0, 7));
    for (int s = 0; s < shapes; s++) {
        uint8_t ink[3];
        colour(ink);
        // On printed pictures about 30% of the shapes get the paper's 235 and so cut gaps into the
        // dark ones.
        if (printed)
            ink[0] = ink[1] = ink[2] = static_cast<uint8_t>(uniform(0, 1) < 0.7 ? 25 : 235);
        const int kind = static_cast<int>(uniform(0, 4));
        const double cx = uniform(0, size), cy = uniform(0, size);
        const double rx = uniform(0.08, 0.45) * size, ry = uniform(0.08, 0.45) * size;
        const double turn = uniform(0, 3.14159265358979), ct = std::cos(turn), st = std::sin(turn);
        const double period = uniform(0.1, 0.3) * size;
        for (int32_t y = 0; y < size; y++) {
            for (int32_t x = 0; x < size; x++) {
                const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
                // Rotates the offset from the shape's centre and scales it by the radii, so the
                // tests below work on a unit shape. With turn 0, rx 20 and dx 10, u is 0.5.
                const double u = (dx * ct + dy * st) / rx, v = (-dx * st + dy * ct) / ry;
                bool on = false;
                switch (kind) {
                    case 0:
                        on = u * u + v * v <= 1.0;
                        break;  // ellipse
                    case 1:
                        on = std::fabs(u) <= 1.0 && std::fabs(v) <= 1.0;
                        break;  // box
                    case 2:
                        // The half width shrinks from 1 at v = -1 through 0.5 at v = 0 to nothing
                        // at v = 1.
                        on = v >= -1.0 && v <= 1.0 && std::fabs(u) <= (1.0 - v) / 2;
                        break;  // triangle
                    default:
                        // Stripes ignore the radii and cross the whole picture. With period 20,
                        // distances 0 to 10 are inked and 10 to 20 are not; fabs mirrors this, so
                        // the middle stripe is 20 wide.
                        on = std::fmod(std::fabs(dx * ct + dy * st), period) < period / 2;
                        break;  // stripes
                }
                if (!on) continue;
                for (int c = 0; c < 3; c++) picture->rgb[(y * size + x) * 3 + c] = ink[c];
            }
        }
    }
    return picture;
}
