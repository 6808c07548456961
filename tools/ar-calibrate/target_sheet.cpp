// The calibration chessboard as a PDF of its physical size (cairo).
#include "tools/ar-calibrate/target_sheet.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cstdio>

namespace {

// A point is 1/72 inch and cairo sizes PDF pages in points, so the 210 mm side of an A4 page
// becomes about 595.3.
constexpr double kPointsPerMm = 72.0 / 25.4;

}  // namespace

int arTargetSheetPdf(const char* path, int cornersX, int cornersY, double squareMm,
                     std::string* why)
{
    // Inner corners lie between squares, so each direction has one square more: 9 x 6 corners need
    // 10 x 7 squares.
    const int squaresX = cornersX + 1, squaresY = cornersY + 1;
    // The white paper round the board is the quiet zone the corner finder needs.
    const double boardW = squaresX * squareMm, boardH = squaresY * squareMm;
    double pageW = 210.0, pageH = 297.0;
    if (boardW > boardH) std::swap(pageW, pageH);
    // The page grows where A4 would leave less than 10 mm at the sides or 15 mm above and below,
    // where the caption goes. A board of 300 x 210 mm turns the page to landscape and enlarges it
    // to 320 x 240 mm.
    pageW = std::max(pageW, boardW + 20.0);
    pageH = std::max(pageH, boardH + 30.0);

    cairo_surface_t* surface =
        cairo_pdf_surface_create(path, pageW * kPointsPerMm, pageH * kPointsPerMm);
    // On failure cairo returns a surface in an error state, not null, and it still has to be
    // destroyed.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        *why = std::string("cannot write ") + path;
        cairo_surface_destroy(surface);
        return -1;
    }
    cairo_t* cr = cairo_create(surface);
    // From here all coordinates are millimetres, including the font size.
    cairo_scale(cr, kPointsPerMm, kPointsPerMm);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const double left = (pageW - squaresX * squareMm) / 2, top = (pageH - squaresY * squareMm) / 2;
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int y = 0; y < squaresY; y++)
        for (int x = 0; x < squaresX; x++)
            if ((x + y) % 2 == 0)
                cairo_rectangle(cr, left + x * squareMm, top + y * squareMm, squareMm, squareMm);
    // The loop gathers all black squares in one path, starting with the top left one, and this
    // fills them together.
    cairo_fill(cr);

    char caption[160];
    std::snprintf(
        caption, sizeof caption,
        "Calibration target: %dx%d inner corners, squares %.1f mm. Print at 100 %%, glue flat, measure.",
        cornersX, cornersY, squareMm);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 3.5);
    cairo_move_to(cr, 10.0, pageH - 5.0);
    cairo_show_text(cr, caption);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    // Finishing the surface writes out the rest of the file, so an error such as a full disk may
    // show only now. The status must be read before the surface is destroyed.
    const cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        *why = std::string("cannot write ") + path;
        return -1;
    }
    return 0;
}
