// ar-marker as a user runs it: sheet geometry and physical size, and errors.
#include <cstdio>
#include <cstring>

#include "pattern/table.h"
#include "tool_support.h"

namespace {

// Runs the marker tool as a command and judges it by its exit status, its error text and the files
// it leaves. The first test makes a PNG sheet, a PDF and a pattern in one run and an SVG in a
// second, then reads them back to measure layout and physical size. The second walks a table of
// bad command lines and bad files, and expects a set status, a telling message and no output for
// each. Paths come from scratchPath and are put in single quotes, because the arguments pass as
// one command string.
const std::string kTool = AR_MARKER_BIN;

// Pixels per metre of a PNG's pHYs chunk, or -1.
long pngPixelsPerMetre(const std::string& bytes)
{
    const size_t at = bytes.find("pHYs");
    // Four bytes of chunk name and nine of data must fit, or the reads below would run past the
    // end.
    if (at == std::string::npos || at + 13 > bytes.size()) return -1;
    // Unsigned bytes keep values of 128 and above from turning negative in the shifts; the number
    // is stored most significant byte first.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data() + at + 4);
    return (long(p[0]) << 24) | (long(p[1]) << 16) | (long(p[2]) << 8) | long(p[3]);
}

TEST(ArMarker, PrintableSheetHasTheMarkerGeometryAndSize)
{
    const std::string patt = scratchPath("m.patt"), png = scratchPath("m.png"),
                      pdf = scratchPath("m.pdf"), svg = scratchPath("m.svg");
    // 254 dpi is 10 pixels a millimetre: 80 mm marker, 10 mm margin, 1000 pixels.
    ToolRun run = runTool(kTool, "Data/marker/tolv-picture.png --pattern '" + patt + "' --png '" +
                                     png + "' --pdf '" + pdf + "' --dpi 254");
    // Stops here on failure, since the checks below need the files of this run.
    ASSERT_EQ(run.status, 0) << run.err;

    arSynthPicture* sheet = arSynthPictureLoadPng(png.c_str());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->width, 1000);
    EXPECT_EQ(sheet->height, 1000);
    auto grey = [&](int x, int y) {
        const uint8_t* p = sheet->rgb + (y * sheet->width + x) * 3;
        return (p[0] + p[1] + p[2]) / 3;
    };
    // margin [0, 100), border [100, 300) and [700, 900), picture [300, 700).
    const struct {
        // Probes sit just either side of the edges, so a shift of a few pixels shows: (95, 95)
        // must still be margin, while (105, 500) is already border.
        int x, y;
        bool dark;
    } probes[] = {{50, 500, false},  {95, 95, false},  {105, 500, true},  {295, 295, true},
                  {500, 105, true},  {895, 895, true}, {905, 500, false}, {380, 500, true},
                  {380, 684, false}, {697, 302, false}};
    for (const auto& p : probes) EXPECT_EQ(grey(p.x, p.y) < 128, p.dark) << p.x << "," << p.y;
    // 254 pixels an inch over 0.0254 metres an inch gives 10000.
    EXPECT_EQ(pngPixelsPerMetre(readText(png)), 10000);
    arSynthPictureFree(sheet);

    // 100 mm is 283.46 points.
    EXPECT_NE(readText(pdf).find("283.46"), std::string::npos);
    EXPECT_GE(arPatternLoad(patt.c_str()), 0);
    // Frees the whole range of ids, so the pattern just loaded does not stay in the table for
    // later tests.
    for (int id = 0; id < AR_PATTERN_MAX; id++) arPatternFree(id);

    // SVG in millimetres, and the margin option.
    run = runTool(kTool, "Data/marker/tolv-picture.png --pattern '" + patt + "' --svg '" + svg +
                             "' --width-mm 60 --margin-mm 5");
    ASSERT_EQ(run.status, 0) << run.err;
    // 60 mm of marker plus 5 mm of margin on both sides makes 70.
    EXPECT_NE(readText(svg).find("width=\"70mm\""), std::string::npos);

    for (const std::string& f : {patt, png, pdf, svg}) std::remove(f.c_str());
}

TEST(ArMarker, BadInputIsRefusedWithAMessage)
{
    const std::string patt = scratchPath("bad.patt");
    const std::string notImage = scratchPath("not-an-image.png");
    std::FILE* f = std::fopen(notImage.c_str(), "w");
    std::fputs("hello", f);
    std::fclose(f);
    const struct {
        const char* name;
        std::string args;
        // Here 2 stands for a refused command line and 1 for a file that cannot be read or
        // written. The oversized sheet counts as 2: 100 mm at 4800 dpi is 18898 pixels.
        int status;
        const char* says;
    } cases[] = {
        {"no picture", "--pattern '" + patt + "'", 2, "picture is required"},
        {"no pattern output", "Data/marker/tolv-picture.png", 2, "--pattern"},
        {"pdf and svg", "Data/marker/tolv-picture.png --pattern x --pdf a.pdf --svg a.svg", 2,
         "not both"},
        {"unknown option", "Data/marker/tolv-picture.png --pattern x --colour", 2,
         "unknown option"},
        {"bad dpi", "Data/marker/tolv-picture.png --pattern x --dpi 0", 2, "--dpi"},
        {"missing picture", "Data/marker/none.png --pattern '" + patt + "'", 1, "none.png"},
        {"not an image", "'" + notImage + "' --pattern '" + patt + "'", 1,
         "neither a PNG nor a JPEG"},
        {"unwritable pattern", "Data/marker/tolv-picture.png --pattern /nonexistent/dir/x.patt", 1,
         "cannot write pattern"},
        {"sheet too large",
         "Data/marker/tolv-picture.png --pattern '" + patt + "' --png '" + patt +
             ".png' --dpi 4800",
         2, "the PNG sheet would be 18898x18898 pixels, over the limit of 8192 x 8192"},
        {"sheet unwritable",
         "Data/marker/tolv-picture.png --pattern '" + patt + "' --png /nonexistent/dir/x.png", 1,
         "x.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runTool(kTool, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // A failed run leaves no output behind.
        EXPECT_NE(access(patt.c_str(), F_OK), 0);
        // The sheet cases name this path. In the unwritable one the pattern path is fine, yet it
        // too must be absent afterwards.
        EXPECT_NE(access((patt + ".png").c_str(), F_OK), 0);
    }
    std::remove(notImage.c_str());
    std::remove(patt.c_str());
}

}  // namespace
