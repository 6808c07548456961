// A pattern computed straight from a picture identifies the rendered marker
// as well as a pattern recorded from that marker through detection and the
// pattern writer: same id and direction, nearly the same confidence.
#include <cmath>
#include <cstring>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "pattern/table.h"
#include "pattern/write.h"
#include "tool_support.h"
#include "tools/ar-marker/marker_sheet.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

void clearPatterns()
{
    for (int id = 0; id < AR_PATTERN_MAX; id++) arPatternFree(id);
}

double squared(const double a[2], const double b[2])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]);
}

// A wide picture with no symmetry: dark bar along the top, blue block low
// left, red wedge on the right; fitted into a square it gains white bands.
arSynthPicture* widePicture()
{
    arSynthPicture* p = arSynthPictureCreate(300, 200);
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 300; x++) {
            uint8_t* px = p->rgb + (y * 300 + x) * 3;
            if (y < 50 && x < 220)
                std::memset(px, 10, 3);
            else if (y > 110 && x < 120)
                px[0] = 30, px[1] = 40, px[2] = 200;
            else if (x > 180 && y > 60 && x - 180 > (y - 60))
                px[0] = 210, px[1] = 20, px[2] = 20;
        }
    return p;
}

struct View {
    const char* name;
    double rotX, rotY, tz, blur, noise;
};

class MarkerPattern : public testing::Test {
protected:
    void SetUp() override
    {
        clearPatterns();
        ASSERT_EQ(arCameraRead("Data/camera_para.dat", 1, &camera), 0);
        arCameraInstall(&camera);
        frame.resize(static_cast<size_t>(camera.width) * camera.height * 4);
    }
    void TearDown() override { clearPatterns(); }

    arSynthTruth render(const arSynthPicture* square, const View& v, double turn)
    {
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.blurSigma = v.blur;
        options.noiseSigma = v.noise;
        options.seed = 5;
        arSynthMarker marker = {square, 80.0, 20.0, {}};
        arSynthMakePose(v.rotX, v.rotY, turn, 10.0, -15.0, v.tz, marker.pose);
        arSynthTruth truth;
        EXPECT_EQ(arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1,
                                &options, &truth),
                  0);
        return truth;
    }

    // Records through the pattern writer, the marker turned so that the
    // picture's top-left corner is detected corner 2 (orientation 0 then
    // reads the picture upright).
    bool record(const arSynthPicture* square, const std::string& path)
    {
        for (int turn = 0; turn < 4; turn++) {
            const arSynthTruth truth =
                render(square, {"straight", 0, 0, 450, 0, 0}, turn * kPi / 2);
            arMarker* markers = nullptr;
            int count = 0;
            if (arMarkerDetectPlain(frame.data(), 100, &markers, &count) != 0 || count != 1)
                return false;
            int topLeft = 0;
            for (int k = 1; k < 4; k++)
                if (squared(markers[0].corners[k], truth.ideal[0]) <
                    squared(markers[0].corners[topLeft], truth.ideal[0]))
                    topLeft = k;
            if (topLeft == 2) return arPatternWrite(frame.data(), &markers[0], path.c_str()) == 0;
        }
        return false;
    }

    struct Seen {
        int id = -2, direction = -2;
        double confidence = 0;
    };
    Seen identify(const std::string& pattern, const arSynthPicture* square, const View& v, int turn)
    {
        clearPatterns();
        EXPECT_EQ(arPatternLoad(pattern.c_str()), 0);
        const arSynthTruth truth = render(square, v, turn * kPi / 2 + 0.1);
        arMarker* markers = nullptr;
        int count = 0;
        Seen seen;
        EXPECT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        EXPECT_EQ(count, 1);
        if (count != 1) return seen;
        seen = {markers[0].patternId, markers[0].direction, markers[0].confidence};
        // The direction pairs model corner 0 (the picture's top-left) with its detected corner.
        if (seen.direction >= 0 && seen.direction < 4) {
            const double* paired = markers[0].corners[(4 - seen.direction) % 4];
            EXPECT_LT(std::sqrt(squared(paired, truth.ideal[0])), 2.0);
        }
        return seen;
    }

    arCameraParam camera;
    std::vector<uint8_t> frame;
};

TEST_F(MarkerPattern, DirectPatternMatchesRecordedOneInEveryView)
{
    arSynthPicture* tolv = arSynthPictureLoadPng("Data/marker/tolv-picture.png");
    ASSERT_NE(tolv, nullptr);
    arSynthPicture* wide = widePicture();
    struct {
        const char* name;
        arSynthPicture* picture;
    } pictures[] = {{"tolv", tolv}, {"wide picture", wide}};
    const View views[] = {
        {"straight on, 45 cm", 0.0, 0.0, 450, 0.0, 0.0},
        {"oblique, 50 cm", 0.6, -0.4, 500, 0.0, 0.0},
        {"blur and noise, 60 cm", -0.3, 0.3, 600, 0.9, 4.0},
    };
    for (const auto& pic : pictures) {
        SCOPED_TRACE(pic.name);
        arSynthPicture* square = arMarkerFitSquare(pic.picture);
        ASSERT_NE(square, nullptr);
        static uint8_t direct[4][768];
        arMarkerPatternFromPicture(square, direct);
        const std::string directPath = scratchPath("direct.patt"),
                          recordedPath = scratchPath("recorded.patt");
        ASSERT_EQ(arMarkerPatternSave(directPath.c_str(), direct), 0);
        ASSERT_TRUE(record(square, recordedPath));

        // The writer's layout, line for line.
        const std::vector<std::string> a = splitLines(readText(directPath)),
                                       b = splitLines(readText(recordedPath));
        ASSERT_EQ(a.size(), 196u);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(a[i].size(), b[i].size()) << "line " << i;

        for (const View& v : views) {
            for (int turn = 0; turn < 4; turn++) {
                SCOPED_TRACE(testing::Message() << v.name << ", quarter turns " << turn);
                const Seen d = identify(directPath, square, v, turn);
                const Seen r = identify(recordedPath, square, v, turn);
                EXPECT_EQ(d.id, 0);
                EXPECT_EQ(r.id, 0);
                EXPECT_EQ(d.direction, r.direction);
                EXPECT_NEAR(d.confidence, r.confidence, 0.06);
                EXPECT_GT(d.confidence, 0.75);
            }
        }
        std::remove(directPath.c_str());
        std::remove(recordedPath.c_str());
        arSynthPictureFree(square);
    }
    arSynthPictureFree(tolv);
    arSynthPictureFree(wide);
}

// Cell means weigh pixels by the area they share with a cell, so a picture
// whose side is not a multiple of 16 still gives exact means.
TEST(MarkerPatternCells, AreaMeansAndQuarterTurns)
{
    // 24 x 24: cell c covers pixels [1.5 c, 1.5 c + 1.5). Left 3 columns black.
    arSynthPicture* p = arSynthPictureCreate(24, 24);
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 3; x++) std::memset(p->rgb + (y * 24 + x) * 3, 0, 3);
    static uint8_t pattern[4][768];
    arMarkerPatternFromPicture(p, pattern);
    auto at = [&](int j, int r, int c) { return pattern[j][(r * 16 + c) * 3]; };
    // Upright: cell columns 0 and 1 black; column 2 starts at pixel 3, white.
    EXPECT_EQ(at(0, 5, 0), 0);
    EXPECT_EQ(at(0, 5, 1), 0);
    EXPECT_EQ(at(0, 5, 2), 255);
    EXPECT_EQ(at(0, 5, 3), 255);
    // Seen from the top-right corner (orientation 1) the black left side is
    // row 15; from the bottom-right (2) column 15; from the bottom-left (3) row 0.
    EXPECT_EQ(at(1, 15, 7), 0);
    EXPECT_EQ(at(1, 0, 7), 255);
    EXPECT_EQ(at(2, 7, 15), 0);
    EXPECT_EQ(at(2, 7, 0), 255);
    EXPECT_EQ(at(3, 0, 7), 0);
    EXPECT_EQ(at(3, 15, 7), 255);
    arSynthPictureFree(p);

    // 20 x 20 with only pixel column 1 black: cell 1 spans [1.25, 2.5), 0.75 of it black.
    p = arSynthPictureCreate(20, 20);
    for (int y = 0; y < 20; y++) std::memset(p->rgb + (y * 20 + 1) * 3, 0, 3);
    arMarkerPatternFromPicture(p, pattern);
    EXPECT_EQ(at(0, 3, 0), 204);  // [0, 1.25): 0.25 of 1.25 black
    EXPECT_EQ(at(0, 3, 1), 102);  // [1.25, 2.5): 0.75 of 1.25 black
    EXPECT_EQ(at(0, 3, 2), 255);
    arSynthPictureFree(p);
}

}  // namespace
