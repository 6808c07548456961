// ar-marker: a printable marker and its pattern file from any picture.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/ar-marker/marker_check.h"
#include "tools/ar-marker/marker_sheet.h"
#include "tools/ar-track/image_file.h"
#include "tools/cli/cli.h"

namespace {

// The limit bounds memory: at 8192 pixels a side, cairo's four bytes per pixel take 256 MiB, and
// the RGB copy made for saving another 192 MiB.
constexpr int kSheetMaxSide = 8192;  // pixels a side of the PNG sheet

const char* const kUsage =
    "usage: ar-marker PICTURE --pattern OUT [--png OUT.png] [--pdf OUT.pdf | --svg OUT.svg]\n"
    "                 [--width MM] [--margin MM] [--dpi 300]\n"
    "\n"
    "Makes a marker from a PNG or JPEG picture: the picture (proportions kept, on\n"
    "white) fills the central half of a black square whose border is a quarter of\n"
    "the marker width on each side, on a white margin.\n"
    "\n"
    "  --pattern OUT   pattern file for the viewer and ar-track\n"
    "  --png OUT.png   printable PNG at --dpi (recorded in the file)\n"
    "  --pdf OUT.pdf   printable PDF of the physical size\n"
    "  --svg OUT.svg   printable SVG of the physical size\n"
    "  --width MM      outer width of the black square in mm (default 80)\n"
    "  --margin MM     white margin around it in mm (default width / 8)\n"
    "  --dpi D         print resolution of the PNG (default 300)\n"
    "  --against FILE  a pattern already in use: warn when the new one resembles\n"
    "                  it (repeat for more)\n"
    "  --help, --version\n"
    "Print at 100 % scale and give the viewer or ar-track the width you measure\n"
    "(--width MM). Standard error warns about a picture that is blank, low in\n"
    "contrast, looks the same turned, or resembles an --against pattern; the files\n"
    "are written all the same.\n";

int usageError(const std::string& why) { return cliUsageError("ar-marker", why); }

}  // namespace

// All options are parsed and checked before the picture is read. The sheets are written next, then
// the pattern is computed and compared, and the pattern file is saved last.
int main(int argc, char** argv)
{
    const char* picturePath = nullptr;
    const char* patternPath = nullptr;
    const char* pngPath = nullptr;
    const char* pdfPath = nullptr;
    const char* svgPath = nullptr;
    // A negative margin stands for "not given" until the width is known.
    double widthMm = 80.0, marginMm = -1.0, dpi = 300.0;
    std::vector<const char*> against;
    // A result of zero or more is the exit code of a request already answered; a negative one
    // means carry on.
    const int answered = cliAnswerStandard(argc, argv, "ar-marker", kUsage);
    if (answered >= 0) return answered;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // The older spellings stay accepted.
        if (arg == "--width") arg = "--width-mm";
        if (arg == "--margin") arg = "--margin-mm";
        const bool takesValue = arg == "--pattern" || arg == "--png" || arg == "--pdf" ||
                                arg == "--svg" || arg == "--width-mm" || arg == "--margin-mm" ||
                                arg == "--dpi" || arg == "--against";
        if (takesValue) {
            const char* v = cliValue(argc, argv, &i);
            if (v == nullptr) return usageError(std::string(argv[i]) + " needs a value");
            std::string why;
            // The numeric options do their parsing inside the conditions. cliReal() runs only when
            // the name before it matches; on success the condition is false and the chain falls
            // through to comparisons that do not match. A new option needs a branch here and an
            // entry in takesValue, or it is reported as unknown.
            if (arg == "--against")
                against.push_back(v);
            else if (arg == "--pattern")
                patternPath = v;
            else if (arg == "--png")
                pngPath = v;
            else if (arg == "--pdf")
                pdfPath = v;
            else if (arg == "--svg")
                svgPath = v;
            else if (arg == "--width-mm" &&
                     !cliReal("--width", v, 0.0, 2000.0, true, &widthMm, &why))
                return usageError(why);
            else if (arg == "--margin-mm" &&
                     !cliReal("--margin", v, 0.0, 2000.0, false, &marginMm, &why))
                return usageError(why);
            else if (arg == "--dpi" && !cliReal(arg, v, 10.0, 4800.0, false, &dpi, &why))
                return usageError(why);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + arg);
        } else if (picturePath == nullptr) {
            // A lone "-" is too short to count as an option, so it is taken as the picture's path.
            picturePath = argv[i];
        } else {
            return usageError("one picture only");
        }
    }
    if (picturePath == nullptr) return usageError("a picture is required");
    if (patternPath == nullptr) return usageError("--pattern OUT is required");
    if (pdfPath != nullptr && svgPath != nullptr)
        return usageError("give --pdf or --svg, not both");
    // Set after the loop because --margin may be absent and --width may come anywhere: the default
    // width of 80 gives a margin of 10 mm.
    if (marginMm < 0.0) marginMm = widthMm / 8;
    // The sheet is rendered whole in memory: its size is checked before anything is read or drawn.
    if (pngPath != nullptr && arMarkerSheetPixels(widthMm, marginMm, dpi) > kSheetMaxSide) {
        // The default sheet is 100 mm wide, 1181 pixels at 300 dpi. At 2100 dpi it would be 8268
        // pixels and is refused. Without --png the limit does not apply, since the PDF and SVG are
        // not drawn into a pixel buffer of this size.
        const int side = arMarkerSheetPixels(widthMm, marginMm, dpi);
        return usageError("the PNG sheet would be " + std::to_string(side) + "x" +
                          std::to_string(side) + " pixels, over the limit of " +
                          std::to_string(kSheetMaxSide) + " x " + std::to_string(kSheetMaxSide) +
                          "; lower --dpi, --width or --margin");
    }

    std::string why;
    arSynthPicture* picture = arImageRead(picturePath, &why);
    if (picture == nullptr) {
        std::fprintf(stderr, "ar-marker: %s\n", why.c_str());
        return 1;
    }
    // The square is a separate picture, so the original can go at once. The sheets and the pattern
    // are all made from the square, which keeps them consistent.
    arSynthPicture* square = arMarkerFitSquare(picture);
    arSynthPictureFree(picture);
    if (square == nullptr) return 1;

    // All or nothing: when one output fails, the files this run created go
    // again (a file that existed before is never removed).
    std::vector<const char*> created;
    // This must run before the first output is written, because afterwards a new file could not be
    // told from one that was there before. Null entries are outputs that were not asked for.
    for (const char* path : {pngPath, pdfPath, svgPath, patternPath})
        if (path != nullptr && access(path, F_OK) != 0) created.push_back(path);
    bool ok = true;
    // Each writer runs only while ok still holds, so the first failure skips the remaining
    // outputs. The picture warnings below are printed either way.
    if (pngPath != nullptr) ok = arMarkerSheetPng(pngPath, square, widthMm, marginMm, dpi) == 0;
    if (ok && pdfPath != nullptr) ok = arMarkerSheetPdf(pdfPath, square, widthMm, marginMm) == 0;
    if (ok && svgPath != nullptr) ok = arMarkerSheetSvg(svgPath, square, widthMm, marginMm) == 0;
    // Four orientations of 768 values each: 16 x 16 cells with three channels.
    static uint8_t pattern[4][768];
    arMarkerPatternFromPicture(square, pattern);
    for (const std::string& warning : arMarkerPictureWarnings(pattern))
        std::fprintf(stderr, "ar-marker: warning: %s\n", warning.c_str());
    for (const char* other : against) {
        static uint8_t known[4][768];
        std::string why;
        // Unlike a resemblance, an --against file that cannot be read is an error: the pattern is
        // not saved and the sheets this run created are removed.
        if (arMarkerPatternRead(other, known, &why) < 0) {
            std::fprintf(stderr, "ar-marker: %s\n", why.c_str());
            ok = false;
            break;
        }
        // The angle of the best match is not reported, hence the null.
        const double similarity = arMarkerPatternSimilarity(pattern, known, nullptr);
        if (similarity >= AR_MARKER_SIMILAR)
            std::fprintf(
                stderr,
                "ar-marker: warning: the picture resembles the pattern %s (similarity %.2f): the viewer "
                "may take one marker for the other\n",
                other, similarity);
    }
    // Saving last means that no pattern file is written when a sheet or an --against file has
    // failed.
    if (ok && arMarkerPatternSave(patternPath, pattern) < 0) {
        std::fprintf(stderr, "ar-marker: cannot write pattern file %s\n", patternPath);
        ok = false;
    }
    arSynthPictureFree(square);
    // The list may hold paths that were never written because an earlier output failed. unlink()
    // then just fails, and its result is ignored.
    if (!ok)
        for (const char* path : created) unlink(path);
    return ok ? 0 : 1;
}
