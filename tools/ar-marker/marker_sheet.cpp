// Marker sheets through cairo; pattern files by area means over the picture.
#include "tools/ar-marker/marker_sheet.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// PDF lengths are in points of 1/72 inch, so 100 mm become about 283.5.
constexpr double kPointsPerMm = 72.0 / 25.4;

// Area weights of pixels [0, side) over the 16 cells: cell c spans
// [c * side / 16, (c + 1) * side / 16).
struct CellSpan {
    // Both ends are included, and weight[i] belongs to pixel first + i.
    int first, last;             // pixel range
    std::vector<double> weight;  // overlap of each pixel with the cell
};

std::vector<CellSpan> cellSpans(int side)
{
    std::vector<CellSpan> spans(16);
    for (int c = 0; c < 16; c++) {
        const double lo = c * static_cast<double>(side) / 16,
                     hi = (c + 1) * static_cast<double>(side) / 16;
        CellSpan& s = spans[c];
        s.first = static_cast<int>(std::floor(lo));
        // The last pixel that overlaps the cell: an end of 12.5 gives pixel 12, an end of exactly
        // 100 gives pixel 99. The min keeps the index inside the picture.
        s.last = std::min(side - 1, static_cast<int>(std::ceil(hi)) - 1);
        for (int p = s.first; p <= s.last; p++)
            s.weight.push_back(
                std::max(0.0, std::min(hi, p + 1.0) - std::max(lo, static_cast<double>(p))));
    }
    return spans;
}

// cairo image surface (RGB24, premultiplied native-endian xRGB) from a picture.
cairo_surface_t* surfaceFromPicture(const arSynthPicture* p)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, p->width, p->height);
    // A surface in an error state is handed back as it is; the caller owns the result and destroys
    // it in either case.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return s;
    // cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, or
    // it may work with stale contents.
    cairo_surface_flush(s);
    uint8_t* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < p->height; y++) {
        // Rows are found by cairo's stride in bytes, which may be larger than the pixels need,
        // whereas the picture's own rows are packed at three bytes per pixel.
        uint32_t* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        const uint8_t* in = p->rgb + static_cast<size_t>(y) * p->width * 3;
        for (int x = 0; x < p->width; x++, in += 3)
            row[x] = 0xff000000u | (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
    }
    cairo_surface_mark_dirty(s);
    return s;
}

// Draws the sheet in millimetres (user space already scaled to mm).
void drawSheet(cairo_t* cr, cairo_surface_t* picture, int pictureSide, double widthMm,
               double marginMm, double pixelsPerMm)
{
    // With a width of 80 and a margin of 10 the sheet is 100 mm, the black square runs from 10 to
    // 90 and the picture from 30 to 70.
    const double total = widthMm + 2 * marginMm;
    // The white has to be drawn: a new RGB24 image starts out black, and a PDF or SVG page has no
    // background of its own.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, total, total);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, marginMm, marginMm, widthMm, widthMm);
    cairo_fill(cr);

    const double inner = widthMm / 2;
    // Save and restore keep the clip and the pixel scale below from leaking into the caller's
    // context.
    cairo_save(cr);
    cairo_rectangle(cr, marginMm + widthMm / 4, marginMm + widthMm / 4, inner, inner);
    cairo_clip(cr);
    cairo_translate(cr, marginMm + widthMm / 4, marginMm + widthMm / 4);
    // After this scale one unit is one picture pixel, so the source can be placed at 0, 0 and
    // fills the inner square exactly.
    cairo_scale(cr, inner / pictureSide, inner / pictureSide);
    cairo_set_source_surface(cr, picture, 0, 0);
    // Enlarged pictures keep crisp cells; reduced ones are averaged.
    const bool enlarged = pixelsPerMm <= 0.0 || inner * pixelsPerMm >= pictureSide;
    // Vector sheets pass 0 pixels per mm and so count as enlarged. On the default 300 dpi PNG the
    // inner 40 mm are about 472 pixels: a 256 pixel picture keeps hard edges, a 512 pixel one is
    // averaged.
    cairo_pattern_set_filter(cairo_get_source(cr),
                             enlarged ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    // Repeating the edge pixels keeps the filter from mixing in transparency at the picture's rim,
    // which would let the black border show through.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Shared by the PDF and SVG writers, which differ in the surface and its unit. Returns 0, or -1
// after a message on standard error.
int vectorSheet(const char* path, const arSynthPicture* square, double widthMm, double marginMm,
                bool pdf)
{
    // PDF pages are sized in points; the SVG document unit is set to mm, and
    // cairo then writes its size numbers with that unit.
    const double unitsPerMm = pdf ? kPointsPerMm : 1.0;
    const double side = (widthMm + 2 * marginMm) * unitsPerMm;
    cairo_surface_t* surface = pdf ? cairo_pdf_surface_create(path, side, side)
                                   : cairo_svg_surface_create(path, side, side);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "ar-marker: cannot write %s: %s\n", path,
                     cairo_status_to_string(cairo_surface_status(surface)));
        cairo_surface_destroy(surface);
        return -1;
    }
    if (!pdf) cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_MM);
    cairo_surface_t* picture = surfaceFromPicture(square);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, unitsPerMm, unitsPerMm);
    drawSheet(cr, picture, square->width, widthMm, marginMm, 0.0);
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(picture);
    cairo_surface_finish(surface);
    // The status is read after finishing, when the output has been written, and before the surface
    // is destroyed. An earlier check could miss a write error.
    const cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "ar-marker: cannot write %s: %s\n", path,
                     cairo_status_to_string(status));
        return -1;
    }
    return 0;
}

}  // namespace

// Centres the picture on a white square of its longer side, without scaling: 400 x 300 becomes 400
// x 400 with 50 white rows above and below. An odd difference puts the extra row or column at the
// bottom or right. The caller frees the result; null means the square could not be created.
arSynthPicture* arMarkerFitSquare(const arSynthPicture* picture)
{
    const int side = std::max(picture->width, picture->height);
    arSynthPicture* square = arSynthPictureCreate(side, side);  // white
    if (square == nullptr) return nullptr;
    const int x0 = (side - picture->width) / 2, y0 = (side - picture->height) / 2;
    for (int y = 0; y < picture->height; y++)
        std::copy_n(picture->rgb + static_cast<size_t>(y) * picture->width * 3, picture->width * 3,
                    square->rgb + (static_cast<size_t>(y + y0) * side + x0) * 3);
    return square;
}

// Averages the square into 16 x 16 cells once, then writes four rearranged copies. Turning the
// means instead of the picture makes the orientations hold exactly the same values.
void arMarkerPatternFromPicture(const arSynthPicture* square, uint8_t pattern[4][768])
{
    // Cell means, upright: base[row][column][channel], channels blue, green, red.
    const std::vector<CellSpan> cols = cellSpans(square->width), rows = cellSpans(square->height);
    double base[16][16][3];
    for (int r = 0; r < 16; r++) {
        for (int c = 0; c < 16; c++) {
            double sum[3] = {0, 0, 0}, total = 0;
            for (int y = rows[r].first; y <= rows[r].last; y++) {
                const double wy = rows[r].weight[y - rows[r].first];
                for (int x = cols[c].first; x <= cols[c].last; x++) {
                    // The overlap of a pixel with a cell is the product of its row and column
                    // overlaps, so a pixel on a cell corner is shared among four cells.
                    const double w = wy * cols[c].weight[x - cols[c].first];
                    const uint8_t* p =
                        square->rgb + (static_cast<size_t>(y) * square->width + x) * 3;
                    // The picture stores red, green, blue and the pattern blue, green, red, hence
                    // the reversed index.
                    for (int ch = 0; ch < 3; ch++) sum[ch] += w * p[2 - ch];
                    total += w;
                }
            }
            for (int ch = 0; ch < 3; ch++) base[r][c][ch] = total > 0 ? sum[ch] / total : 255.0;
        }
    }
    // Orientation j starts at picture corner j and runs clockwise.
    for (int j = 0; j < 4; j++) {
        for (int r = 0; r < 16; r++) {
            for (int c = 0; c < 16; c++) {
                // br and bc name the upright cell that lands at r, c. The top row of orientation 1
                // reads the picture's right column downwards, that of orientation 2 the bottom row
                // from right to left, and that of orientation 3 the left column upwards.
                int br = r, bc = c;
                switch (j) {
                    case 1:
                        br = c;
                        bc = 15 - r;
                        break;
                    case 2:
                        br = 15 - r;
                        bc = 15 - c;
                        break;
                    case 3:
                        br = 15 - c;
                        bc = r;
                        break;
                    default:
                        break;
                }
                for (int ch = 0; ch < 3; ch++)
                    pattern[j][(r * 16 + c) * 3 + ch] =
                        static_cast<uint8_t>(std::lround(std::clamp(base[br][bc][ch], 0.0, 255.0)));
            }
        }
    }
}

// In memory the three channels of a cell lie together; in the file each orientation is three
// blocks of 16 lines, one per channel, followed by a blank line. The loop order produces this
// layout. A field of four characters keeps even 255 apart from its neighbour.
int arMarkerPatternSave(const char* path, const uint8_t pattern[4][768])
{
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) return -1;
    for (int j = 0; j < 4; j++) {
        for (int ch = 0; ch < 3; ch++)
            for (int r = 0; r < 16; r++) {
                for (int c = 0; c < 16; c++)
                    std::fprintf(f, "%4d", pattern[j][(r * 16 + c) * 3 + ch]);
                std::fprintf(f, "\n");
            }
        std::fprintf(f, "\n");
    }
    // The stream's error flag must be read before fclose() ends the stream. Closing comes first in
    // the next condition, so it happens even after an error, and a failed final flush counts as
    // failure too.
    const bool ok = !std::ferror(f);
    return std::fclose(f) == 0 && ok ? 0 : -1;
}

// Rounded to the nearest pixel: 100 mm at 300 dpi is 1181.1 and gives 1181. The size limit in
// main() and the PNG writer both use this, so they agree on the size.
int arMarkerSheetPixels(double widthMm, double marginMm, double dpi)
{
    return static_cast<int>(std::lround((widthMm + 2 * marginMm) / 25.4 * dpi));
}

int arMarkerSheetPng(const char* path, const arSynthPicture* square, double widthMm,
                     double marginMm, double dpi)
{
    const int side = arMarkerSheetPixels(widthMm, marginMm, dpi);
    cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
    // A tiny sheet at a low resolution can round to 0 pixels, which is refused here along with a
    // failed allocation.
    if (side < 1 || cairo_surface_status(sheet) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "ar-marker: cannot make a %dx%d sheet\n", side, side);
        cairo_surface_destroy(sheet);
        return -1;
    }
    cairo_surface_t* picture = surfaceFromPicture(square);
    cairo_t* cr = cairo_create(sheet);
    // Taken from the rounded side, not from the dpi, so that the drawing fills the image exactly:
    // 11.81 pixels per mm for 1181 pixels over 100 mm.
    const double pixelsPerMm = side / (widthMm + 2 * marginMm);
    cairo_scale(cr, pixelsPerMm, pixelsPerMm);
    drawSheet(cr, picture, square->width, widthMm, marginMm, pixelsPerMm);
    cairo_destroy(cr);
    cairo_surface_destroy(picture);
    // Drawing must be completed before the pixels are read directly below.
    cairo_surface_flush(sheet);

    arSynthPicture* out = arSynthPictureCreate(side, side);
    // Stays at -1 when the output picture cannot be created, so both failures leave through the
    // same cleanup.
    int status = -1;
    if (out != nullptr) {
        const uint8_t* data = cairo_image_surface_get_data(sheet);
        const int stride = cairo_image_surface_get_stride(sheet);
        for (int y = 0; y < side; y++) {
            const uint32_t* row =
                reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
            uint8_t* o = out->rgb + static_cast<size_t>(y) * side * 3;
            for (int x = 0; x < side; x++, o += 3) {
                // Unpacks cairo's 32-bit pixel into red, green and blue bytes; the casts drop the
                // higher bits, the unused top byte among them.
                o[0] = static_cast<uint8_t>(row[x] >> 16);
                o[1] = static_cast<uint8_t>(row[x] >> 8);
                o[2] = static_cast<uint8_t>(row[x]);
            }
        }
        status = arSynthPictureSavePng(path, out, dpi);
    }
    arSynthPictureFree(out);
    cairo_surface_destroy(sheet);
    return status;
}

int arMarkerSheetPdf(const char* path, const arSynthPicture* square, double widthMm,
                     double marginMm)
{
    return vectorSheet(path, square, widthMm, marginMm, true);
}

int arMarkerSheetSvg(const char* path, const arSynthPicture* square, double widthMm,
                     double marginMm)
{
    return vectorSheet(path, square, widthMm, marginMm, false);
}
