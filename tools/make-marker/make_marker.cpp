// Draws our marker "tolv" and writes its picture, a printable PNG and a PDF.
//
// The picture is a composition of shapes in a unit square (x right, y down):
// a heavy black hook, a red disc and a black wedge, arranged so that each of
// the four quarter turns reads differently, in colour and in grey, down to a
// 16x16 sampling. The printed marker is 80 mm wide: a black border of 20 mm
// on each side around the 40 mm picture, on white paper.
//
// usage: make-marker OUTDIR   (the shipped files are in Data/marker)
#include <cairo-pdf.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "synth/synth.h"
#include "tools/cli/cli.h"

namespace {

constexpr double kMarkerMm = 80.0;
constexpr double kMarginMm = 10.0;
constexpr double kDpi = 300.0;
constexpr int kPictureSide = 480;  // 30 pixels per cell of a 16x16 sampling

// The picture, drawn into the unit square of the current cairo user space.
void drawPicture(cairo_t* cr)
{
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, 1, 1);
    cairo_fill(cr);

    // Heavy hook: a tall stem on the left with an arm across the top.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, 0.08, 0.08);
    cairo_line_to(cr, 0.58, 0.08);
    cairo_line_to(cr, 0.58, 0.30);
    cairo_line_to(cr, 0.38, 0.30);
    cairo_line_to(cr, 0.38, 0.92);
    cairo_line_to(cr, 0.08, 0.92);
    cairo_close_path(cr);
    cairo_fill(cr);

    // Red disc, low on the right.
    cairo_set_source_rgb(cr, 0.80, 0.10, 0.12);
    cairo_arc(cr, 0.70, 0.70, 0.20, 0, 2 * M_PI);
    cairo_fill(cr);

    // Black wedge in the top-right corner, pointing down at the disc.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, 0.76, 0.08);
    cairo_line_to(cr, 0.92, 0.08);
    cairo_line_to(cr, 0.92, 0.42);
    cairo_close_path(cr);
    cairo_fill(cr);
}

cairo_surface_t* renderPicture(int side)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, side, side);
    drawPicture(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
}

// The whole printable sheet piece: margin, black square, picture.
void drawMarker(cairo_t* cr, double mm)
{
    double total = kMarkerMm + 2 * kMarginMm;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, total * mm, total * mm);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, kMarginMm * mm, kMarginMm * mm, kMarkerMm * mm, kMarkerMm * mm);
    cairo_fill(cr);
    cairo_save(cr);
    double inner = kMarkerMm / 2;
    cairo_translate(cr, (kMarginMm + kMarkerMm / 4) * mm, (kMarginMm + kMarkerMm / 4) * mm);
    cairo_scale(cr, inner * mm, inner * mm);
    drawPicture(cr);
    cairo_restore(cr);
}

arSynthPicture* surfaceToPicture(cairo_surface_t* s)
{
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    arSynthPicture* p = arSynthPictureCreate(w, h);
    if (!p) return nullptr;
    for (int y = 0; y < h; y++) {
        const uint32_t* row = (const uint32_t*)(data + (size_t)y * stride);
        for (int x = 0; x < w; x++) {
            uint32_t v = row[x];
            uint8_t* o = p->rgb + ((size_t)y * w + x) * 3;
            o[0] = (uint8_t)(v >> 16);
            o[1] = (uint8_t)(v >> 8);
            o[2] = (uint8_t)v;
        }
    }
    return p;
}

// Normalised grey correlation between the quarter turns of a 16x16 sampling,
// so a design change that makes two turns look alike shows at once.
double turnCorrelation(const arSynthPicture* p, int turnsA, int turnsB)
{
    double cells[4][256];
    for (int t = 0; t < 4; t++) {
        double sum = 0;
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 16; c++) {
                // Cell (r, c) of turn t reads the unturned cell obtained by turning back.
                int rr = r, cc = c;
                for (int k = 0; k < t; k++) {
                    int nr = 15 - cc, nc = rr;  // one quarter turn clockwise backwards
                    rr = nr;
                    cc = nc;
                }
                double acc = 0;
                int cw = p->width / 16, ch = p->height / 16;
                for (int y = rr * ch; y < (rr + 1) * ch; y++)
                    for (int x = cc * cw; x < (cc + 1) * cw; x++) {
                        const uint8_t* px = p->rgb + ((size_t)y * p->width + x) * 3;
                        acc += 255.0 - (px[0] + px[1] + px[2]) / 3.0;
                    }
                cells[t][r * 16 + c] = acc / (cw * ch);
                sum += cells[t][r * 16 + c];
            }
        for (double& v : cells[t]) v -= sum / 256;
    }
    double ab = 0, aa = 0, bb = 0;
    for (int i = 0; i < 256; i++) {
        ab += cells[turnsA][i] * cells[turnsB][i];
        aa += cells[turnsA][i] * cells[turnsA][i];
        bb += cells[turnsB][i] * cells[turnsB][i];
    }
    return ab / std::sqrt(aa * bb);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* const usage =
        "usage: make-marker OUTDIR\n"
        "Draws our marker tolv into OUTDIR: tolv-picture.png, tolv-marker.png (300 dpi)\n"
        "and tolv-marker.pdf (A4, 80 mm). The shipped files are in Data/marker.\n";
    const int answered = cliAnswerStandard(argc, argv, "make-marker", usage);
    if (answered >= 0) return answered;
    for (int i = 1; i < argc; i++)
        if (cliLooksLikeOption(argv[i]))
            return cliUsageError("make-marker", std::string("unknown option ") + argv[i]);
    if (argc != 2) return cliUsageError("make-marker", "one OUTDIR is required");
    const std::string dir = argv[1];

    // Interior picture.
    cairo_surface_t* ps = renderPicture(kPictureSide);
    arSynthPicture* picture = surfaceToPicture(ps);
    cairo_surface_destroy(ps);
    if (!picture) return 1;
    double pictureDpi = kPictureSide / (kMarkerMm / 2 / 25.4);
    if (arSynthPictureSavePng((dir + "/tolv-picture.png").c_str(), picture, pictureDpi) != 0)
        return 1;
    double worst = -1;
    for (int a = 0; a < 4; a++)
        for (int b = a + 1; b < 4; b++) {
            double c = turnCorrelation(picture, a, b);
            std::printf("grey correlation of turns %d and %d: %+.3f\n", a, b, c);
            if (c > worst) worst = c;
        }
    std::printf("largest: %+.3f\n", worst);
    arSynthPictureFree(picture);

    // Printable raster at 300 dpi.
    double pxPerMm = kDpi / 25.4;
    int side = (int)std::lround((kMarkerMm + 2 * kMarginMm) * pxPerMm);
    cairo_surface_t* ms = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
    cairo_t* cr = cairo_create(ms);
    drawMarker(cr, side / (kMarkerMm + 2 * kMarginMm));
    cairo_destroy(cr);
    cairo_surface_flush(ms);
    arSynthPicture* sheet = surfaceToPicture(ms);
    cairo_surface_destroy(ms);
    if (!sheet || arSynthPictureSavePng((dir + "/tolv-marker.png").c_str(), sheet, kDpi) != 0)
        return 1;
    arSynthPictureFree(sheet);

    // Vector version on an A4 page, the marker exactly 80 mm wide.
    const double pt = 72.0 / 25.4;  // points per mm
    const double pageW = 210.0, pageH = 297.0;
    std::string pdfPath = dir + "/tolv-marker.pdf";
    cairo_surface_t* pdf = cairo_pdf_surface_create(pdfPath.c_str(), pageW * pt, pageH * pt);
    if (cairo_surface_status(pdf) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "make-marker: cannot write \"%s\"\n", pdfPath.c_str());
        return 1;
    }
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_TITLE, "Quorvix marker tolv, 80 mm");
    cr = cairo_create(pdf);
    double total = kMarkerMm + 2 * kMarginMm;
    double left = (pageW - total) / 2, top = 50.0;
    cairo_save(cr);
    cairo_translate(cr, left * pt, top * pt);
    drawMarker(cr, pt);
    // Thin grey cutting frame around the white margin.
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_set_line_width(cr, 0.3);
    cairo_rectangle(cr, 0, 0, total * pt, total * pt);
    cairo_stroke(cr);
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    const char* lines[] = {
        "Quorvix marker \"tolv\": the black square is 80 mm wide.",
        "Print at 100 % (no scaling, no fit to page) and check the width with a ruler.",
        "Pattern file: Data/patt.tolv. Keep the white margin around the black square.",
    };
    double y = (top + total + 12.0) * pt;
    for (const char* line : lines) {
        cairo_text_extents_t ext;
        cairo_text_extents(cr, line, &ext);
        cairo_move_to(cr, (pageW * pt - ext.x_advance) / 2, y);
        cairo_show_text(cr, line);
        y += 16;
    }
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_finish(pdf);
    cairo_status_t st = cairo_surface_status(pdf);
    cairo_surface_destroy(pdf);
    if (st != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "make-marker: error while writing \"%s\"\n", pdfPath.c_str());
        return 1;
    }
    std::printf("wrote %s/tolv-picture.png, tolv-marker.png (%dx%d at %.0f dpi), tolv-marker.pdf\n",
                dir.c_str(), side, side, kDpi);
    return 0;
}
