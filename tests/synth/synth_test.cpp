#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camera/distortion.h"
#include "synth/synth.h"

namespace {

constexpr int W = 320, H = 240;

arCameraParam pinhole(double f, double cx, double cy)
{
    arCameraParam c;
    std::memset(&c, 0, sizeof(c));
    c.width = W;
    c.height = H;
    c.matrix[0][0] = f;
    c.matrix[0][2] = cx;
    c.matrix[1][1] = f;
    c.matrix[1][2] = cy;
    c.matrix[2][2] = 1;
    c.distortion[0] = cx;
    c.distortion[1] = cy;
    c.distortion[2] = 0;
    c.distortion[3] = 1;
    return c;
}

struct Frame {
    std::vector<uint8_t> px = std::vector<uint8_t>((size_t)W * H * 4);
    const uint8_t* at(int x, int y) const { return &px[((size_t)y * W + x) * 4]; }
    int grey(int x, int y) const { return (at(x, y)[0] + at(x, y)[1] + at(x, y)[2]) / 3; }
};

arSynthOptions plainOptions()
{
    arSynthOptions o;
    arSynthDefaultOptions(&o);
    o.supersample = 8;
    o.backgroundLevel = 128;
    o.paperLevel = 240;
    o.inkLevel = 20;
    return o;
}

// Picture of four coloured quadrants: red top-left, green top-right, blue
// bottom-left, white bottom-right; shows both orientation and byte order.
arSynthPicture* quadrants()
{
    arSynthPicture* p = arSynthPictureCreate(4, 4);
    const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            std::memcpy(p->rgb + (y * 4 + x) * 3, colours[(y / 2) * 2 + x / 2], 3);
    return p;
}

TEST(SynthTruth, CornersMatchAnIndependentProjection)
{
    arCameraParam cam;
    ASSERT_EQ(arSynthDefaultCamera(640, 480, &cam), 0);
    const double poses[][6] = {
        {0, 0, 0, 0, 0, 500},
        {0.6, -0.3, 1.1, 40, -25, 420},
        {-0.9, 0.5, -2.5, -60, 30, 650},
        {0.2, 1.2, 3.0, 10, 5, 300},
    };
    const double h = 40.0;
    const double model[4][2] = {{-h, h}, {h, h}, {h, -h}, {-h, -h}};
    for (const auto& p : poses) {
        double pose[3][4];
        arSynthMakePose(p[0], p[1], p[2], p[3], p[4], p[5], pose);
        // The pose is a proper rotation.
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++) {
                double dot = 0;
                for (int i = 0; i < 3; i++) dot += pose[i][a] * pose[i][b];
                EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12);
            }
        arSynthTruth t;
        ASSERT_EQ(arSynthProjectCorners(&cam, 640, 480, 80.0, pose, &t), 0);
        for (int k = 0; k < 4; k++) {
            double c[3];
            for (int i = 0; i < 3; i++)
                c[i] = pose[i][0] * model[k][0] + pose[i][1] * model[k][1] + pose[i][3];
            double u = (cam.matrix[0][0] * c[0] + cam.matrix[0][2] * c[2]) / c[2];
            double v = (cam.matrix[1][1] * c[1] + cam.matrix[1][2] * c[2]) / c[2];
            EXPECT_NEAR(t.ideal[k][0], u, 1e-9);
            EXPECT_NEAR(t.ideal[k][1], v, 1e-9);
            // Lens model written out: offsets scaled by s, pulled by (1 - p r^2).
            const double* d = cam.distortion;
            double x = (u - d[0]) * d[3], y = (v - d[1]) * d[3];
            double f = 1 - d[2] / 1e8 * (x * x + y * y);
            EXPECT_NEAR(t.observed[k][0], d[0] + x * f, 1e-9);
            EXPECT_NEAR(t.observed[k][1], d[1] + y * f, 1e-9);
        }
        EXPECT_EQ(t.inFront, 1);
        EXPECT_EQ(t.frontFacing, 1);
    }
    // Facing the camera upright, corner 0 is top-left and the corners run clockwise on screen.
    double pose[3][4];
    arSynthMakePose(0, 0, 0, 0, 0, 500, pose);
    arSynthTruth t;
    arSynthProjectCorners(&cam, 640, 480, 80.0, pose, &t);
    EXPECT_LT(t.ideal[0][0], t.ideal[1][0]);
    EXPECT_LT(t.ideal[0][1], t.ideal[3][1]);
    EXPECT_NEAR(t.ideal[2][0], t.ideal[1][0], 1e-9);
    EXPECT_NEAR(t.ideal[2][1], t.ideal[3][1], 1e-9);
    // Turned away, behind the camera.
    arSynthMakePose(0, M_PI, 0, 0, 0, 500, pose);
    arSynthProjectCorners(&cam, 640, 480, 80.0, pose, &t);
    EXPECT_EQ(t.frontFacing, 0);
    arSynthMakePose(0, 0, 0, 0, 0, -500, pose);
    arSynthProjectCorners(&cam, 640, 480, 80.0, pose, &t);
    EXPECT_EQ(t.inFront, 0);
    EXPECT_EQ(t.inside, 0);
}

TEST(SynthRender, StraightOnMarkerHasBorderPictureAndPixelCentredEdges)
{
    // f = 500 at z = 500: 1 model unit = 1 pixel. The principal point sits on a
    // pixel centre, so the outer edges x = 100 and x = 180 pass through pixel centres.
    arCameraParam cam = pinhole(500, 140, 120);
    arSynthPicture* pic = quadrants();
    arSynthMarker m{pic, 80.0, 10.0, {}};
    arSynthMakePose(0, 0, 0, 0, 0, 500, m.pose);
    arSynthOptions o = plainOptions();
    Frame f;
    arSynthTruth t;
    ASSERT_EQ(arSynthRender(f.px.data(), W, H, &cam, &m, 1, &o, &t), 0);
    EXPECT_NEAR(t.observed[0][0], 100.0, 1e-9);
    EXPECT_NEAR(t.observed[0][1], 80.0, 1e-9);
    EXPECT_EQ(t.inside, 1);

    EXPECT_EQ(f.grey(5, 5), 128);     // background
    EXPECT_EQ(f.grey(95, 120), 240);  // paper margin
    EXPECT_EQ(f.grey(101, 120), 20);  // border just inside the outer edge
    EXPECT_EQ(f.grey(119, 120), 20);  // border just outside the picture (picture starts at 120)
    EXPECT_EQ(f.grey(140, 85), 20);   // top border
    EXPECT_NEAR(f.grey(100, 120), 130, 1);  // pixel centred on the edge: half paper, half ink
    EXPECT_NEAR(f.grey(99, 120), 240, 1);
    EXPECT_EQ(f.at(100, 120)[3], 255);

    // Picture quadrants: blue, green, red bytes in that order.
    auto expectBgr = [&](int x, int y, int b, int g, int r) {
        EXPECT_EQ(f.at(x, y)[0], b) << x << "," << y;
        EXPECT_EQ(f.at(x, y)[1], g) << x << "," << y;
        EXPECT_EQ(f.at(x, y)[2], r) << x << "," << y;
    };
    expectBgr(130, 110, 20, 20, 240);    // top-left red
    expectBgr(150, 110, 20, 240, 20);    // top-right green
    expectBgr(130, 130, 240, 20, 20);    // bottom-left blue
    expectBgr(150, 130, 240, 240, 240);  // bottom-right white

    // A picture that brings its own border fills the whole square.
    m.pictureOnly = 1;
    ASSERT_EQ(arSynthRender(f.px.data(), W, H, &cam, &m, 1, &o, nullptr), 0);
    expectBgr(105, 85, 20, 20, 240);
    expectBgr(175, 155, 240, 240, 240);
    EXPECT_EQ(f.grey(95, 120), 240);
    m.pictureOnly = 0;

    // Seen from behind: blank paper, no ink.
    arSynthMakePose(0, M_PI, 0, 0, 0, 500, m.pose);
    ASSERT_EQ(arSynthRender(f.px.data(), W, H, &cam, &m, 1, &o, nullptr), 0);
    EXPECT_EQ(f.grey(110, 120), 240);
    EXPECT_EQ(f.grey(130, 110), 240);
    arSynthPictureFree(pic);
}

TEST(SynthRender, NearerMarkerHidesFartherWhateverTheOrder)
{
    // 1 model unit = 1 px at z = 500, 0.5 px at z = 1000. The near marker (60
    // wide) spans x 130..190 with its white interior 145..175.
    arCameraParam cam = pinhole(500, 160, 120);
    arSynthMarker near{nullptr, 60.0, 0.0, {}};
    arSynthMakePose(0, 0, 0, 0, 0, 500, near.pose);
    arSynthOptions o = plainOptions();
    struct Case {
        double farWidth;
        int x;
        int grey;
    } cases[] = {
        {160.0, 142, 20},   // near border in front of the far interior (140..180)
        {100.0, 146, 240},  // near interior in front of the far border (135..147.5)
        {160.0, 125, 20},   // far border beside the near marker
    };
    for (const Case& c : cases) {
        arSynthMarker far{nullptr, c.farWidth, 0.0, {}};
        arSynthMakePose(0, 0, 0, 0, 0, 1000, far.pose);
        for (int order = 0; order < 2; order++) {
            arSynthMarker pair[2] = {order ? far : near, order ? near : far};
            Frame f;
            ASSERT_EQ(arSynthRender(f.px.data(), W, H, &cam, pair, 2, &o, nullptr), 0);
            EXPECT_EQ(f.grey(c.x, 120), c.grey)
                << "far " << c.farWidth << " x " << c.x << " order " << order;
        }
    }
}

TEST(SynthRender, LensModelMovesEdgesWhereTheModelSays)
{
    arCameraParam cam = pinhole(500, 160, 120);
    cam.distortion[0] = 158.0;
    cam.distortion[1] = 121.0;
    cam.distortion[2] = 400.0;  // strong: several pixels near the edges
    cam.distortion[3] = 0.98;
    arSynthMarker m{nullptr, 200.0, 20.0, {}};
    arSynthMakePose(0, 0, 0, 30, 10, 500, m.pose);  // ideal outer edges at x = 90 and 290
    arSynthOptions o = plainOptions();
    Frame f;
    ASSERT_EQ(arSynthRender(f.px.data(), W, H, &cam, &m, 1, &o, nullptr), 0);
    for (int row : {60, 130, 200}) {
        for (double idealEdge : {90.0, 290.0}) {
            // Where the model puts that edge on this observed row: the ideal
            // point (idealEdge, iy) whose observed y is the row.
            double iy = row, ox = 0, oy = 0;
            for (int it = 0; it < 20; it++) {
                arCameraIdealToObserved(cam.distortion, idealEdge, iy, &ox, &oy);
                iy += row - oy;
            }
            ASSERT_NEAR(oy, row, 1e-6);
            // Where the frame shows it: with pixel coverage, the edge lies as far
            // past the window start as the window holds paper on the outer side.
            int x0 = (int)std::floor(ox) - 4;
            double found = x0 - 0.5;
            for (int x = x0; x <= x0 + 8; x++) {
                double paperShare = (f.grey(x, row) - 20.0) / (240.0 - 20.0);
                found += idealEdge < 160 ? paperShare : 1.0 - paperShare;
            }
            EXPECT_NEAR(found, ox, 0.05) << "row " << row << " edge " << idealEdge;
            EXPECT_GT(std::fabs(ox - idealEdge), 1.0);  // the lens really moved it
        }
    }
}

TEST(SynthRender, SeededNoiseClutterAndLight)
{
    arCameraParam cam;
    arSynthDefaultCamera(W, H, &cam);
    arSynthMarker m{nullptr, 80.0, 10.0, {}};
    arSynthMakePose(0.3, 0.2, 0.5, 0, 0, 400, m.pose);
    arSynthOptions o = plainOptions();
    o.background = AR_SYNTH_BACKGROUND_CLUTTER;
    o.noiseSigma = 4;
    o.blurSigma = 0.8;
    o.seed = 7;
    Frame a, b, c;
    ASSERT_EQ(arSynthRender(a.px.data(), W, H, &cam, &m, 1, &o, nullptr), 0);
    ASSERT_EQ(arSynthRender(b.px.data(), W, H, &cam, &m, 1, &o, nullptr), 0);
    EXPECT_EQ(a.px, b.px);
    o.seed = 8;
    ASSERT_EQ(arSynthRender(c.px.data(), W, H, &cam, &m, 1, &o, nullptr), 0);
    EXPECT_NE(a.px, c.px);
    // Same clutter seed: only the noise differs, so the frames stay close.
    o.clutterSeed = 7;
    ASSERT_EQ(arSynthRender(c.px.data(), W, H, &cam, &m, 1, &o, nullptr), 0);
    double diff = 0;
    for (size_t i = 0; i < a.px.size(); i++) diff += std::fabs((double)a.px[i] - c.px[i]);
    EXPECT_LT(diff / a.px.size(), 6.0);

    // Noise on a plain background has the requested spread around the level.
    arSynthOptions p = plainOptions();
    p.noiseSigma = 5;
    Frame n;
    ASSERT_EQ(arSynthRender(n.px.data(), W, H, &cam, nullptr, 0, &p, nullptr), 0);
    double sum = 0, sq = 0;
    int count = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int ch = 0; ch < 3; ch++) {
                double v = n.at(x, y)[ch];
                sum += v;
                sq += v * v;
                count++;
            }
    double mean = sum / count, sd = std::sqrt(sq / count - mean * mean);
    EXPECT_NEAR(mean, 128.0, 0.1);
    EXPECT_NEAR(sd, std::sqrt(25.0 + 1.0 / 12), 0.1);  // plus the rounding to whole levels

    // Light: relative change across the frame.
    arSynthOptions l = plainOptions();
    l.backgroundLevel = 100;
    l.lightGradientX = 0.2;
    Frame g;
    ASSERT_EQ(arSynthRender(g.px.data(), W, H, &cam, nullptr, 0, &l, nullptr), 0);
    EXPECT_EQ(g.grey(0, 10), 90);
    EXPECT_EQ(g.grey(W - 1, 10), 110);
}

TEST(SynthRender, BadArgumentsAndStrangePoses)
{
    arCameraParam cam;
    arSynthDefaultCamera(W, H, &cam);
    Frame f;
    arSynthMarker m{nullptr, 80.0, 10.0, {}};
    arSynthMakePose(0, 0, 0, 0, 0, 400, m.pose);
    arSynthMarker zero = m;
    zero.width = 0;
    EXPECT_EQ(arSynthRender(nullptr, W, H, &cam, &m, 1, nullptr, nullptr), -1);
    EXPECT_EQ(arSynthRender(f.px.data(), 0, H, &cam, &m, 1, nullptr, nullptr), -1);
    EXPECT_EQ(arSynthRender(f.px.data(), W, H, nullptr, &m, 1, nullptr, nullptr), -1);
    EXPECT_EQ(arSynthRender(f.px.data(), W, H, &cam, &m, -1, nullptr, nullptr), -1);
    EXPECT_EQ(arSynthRender(f.px.data(), W, H, &cam, nullptr, 1, nullptr, nullptr), -1);
    EXPECT_EQ(arSynthRender(f.px.data(), W, H, &cam, &zero, 1, nullptr, nullptr), -1);

    // Poses that cross the camera plane, sit edge-on, fill the view, or are not numbers.
    const double poses[][6] = {
        {1.2, 0, 0, 0, 0, 30},        // large paper through the camera plane
        {M_PI / 2, 0, 0, 0, 0, 400},  // edge-on
        {0, 0, 0, 0, 0, 5},           // far larger than the view
        {0.1, 0.1, 0.1, 0, 0, -400},  // behind the camera
        {0, 0, 0, 3000, 0, 400},      // beyond the lens model's turning radius
        {NAN, 0, 0, 0, 0, 400},
    };
    for (const auto& p : poses) {
        arSynthMarker s{nullptr, 80.0, 200.0, {}};
        arSynthMakePose(p[0], p[1], p[2], p[3], p[4], p[5], s.pose);
        arSynthTruth t;
        EXPECT_EQ(arSynthRender(f.px.data(), W, H, &cam, &s, 1, nullptr, &t), 0);
    }
    // Lens factors that break the model (zero scale, not a number) leave the background.
    arSynthMakePose(0, 0, 0, 0, 0, 400, m.pose);
    for (double bad : {0.0, (double)NAN}) {
        arCameraParam broken = cam;
        broken.distortion[3] = bad;
        EXPECT_EQ(arSynthRender(f.px.data(), W, H, &broken, &m, 1, nullptr, nullptr), 0);
    }
}

TEST(SynthPicture, PngRoundTripAndBadFiles)
{
    std::string dir = ::testing::TempDir();
    arSynthPicture* q = quadrants();
    std::string path = dir + "/synth-quadrants.png";
    ASSERT_EQ(arSynthPictureSavePng(path.c_str(), q, 300.0), 0);
    arSynthPicture* back = arSynthPictureLoadPng(path.c_str());
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->width, 4);
    ASSERT_EQ(back->height, 4);
    EXPECT_EQ(std::memcmp(back->rgb, q->rgb, 4 * 4 * 3), 0);
    arSynthPictureFree(back);

    // A frame saved as PNG comes back as the same picture in RGB order.
    uint8_t frame[2 * 4] = {10, 20, 30, 255, 40, 50, 60, 255};
    std::string fpath = dir + "/synth-frame.png";
    ASSERT_EQ(arSynthFrameSavePng(fpath.c_str(), frame, 2, 1), 0);
    back = arSynthPictureLoadPng(fpath.c_str());
    ASSERT_NE(back, nullptr);
    const uint8_t rgb[6] = {30, 20, 10, 60, 50, 40};
    EXPECT_EQ(std::memcmp(back->rgb, rgb, 6), 0);
    arSynthPictureFree(back);

    // Missing, not a PNG, and cut short.
    EXPECT_EQ(arSynthPictureLoadPng((dir + "/no-such-picture.png").c_str()), nullptr);
    std::string junk = dir + "/synth-junk.png";
    FILE* fp = std::fopen(junk.c_str(), "wb");
    std::fputs("not a picture", fp);
    std::fclose(fp);
    EXPECT_EQ(arSynthPictureLoadPng(junk.c_str()), nullptr);
    std::vector<char> bytes(4096);
    fp = std::fopen(path.c_str(), "rb");
    size_t n = std::fread(bytes.data(), 1, bytes.size(), fp);
    std::fclose(fp);
    std::string cut = dir + "/synth-cut.png";
    fp = std::fopen(cut.c_str(), "wb");
    std::fwrite(bytes.data(), 1, n * 2 / 3, fp);
    std::fclose(fp);
    EXPECT_EQ(arSynthPictureLoadPng(cut.c_str()), nullptr);
    EXPECT_EQ(arSynthPictureFromRgb(nullptr, 4, 4), nullptr);
    EXPECT_EQ(arSynthPictureCreate(0, 4), nullptr);
    arSynthPictureFree(q);
}

TEST(SynthPicture, ShippedMarkerPictureDiffersInEveryQuarterTurn)
{
    arSynthPicture* p = arSynthPictureLoadPng("Data/marker/tolv-picture.png");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->width, p->height);
    // 16x16 grey cells, as a sampler reads the interior.
    double cell[256];
    int side = p->width / 16;
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++) {
            double acc = 0;
            for (int y = r * side; y < (r + 1) * side; y++)
                for (int x = c * side; x < (c + 1) * side; x++) {
                    const uint8_t* px = p->rgb + ((size_t)y * p->width + x) * 3;
                    acc += px[0] + px[1] + px[2];
                }
            cell[r * 16 + c] = acc / (3.0 * side * side);
        }
    arSynthPictureFree(p);
    auto turned = [&](int turns, int r, int c) {
        for (int k = 0; k < turns; k++) {
            int nr = c, nc = 15 - r;
            r = nr;
            c = nc;
        }
        return cell[r * 16 + c];
    };
    for (int turns = 1; turns < 4; turns++) {
        double mean = 0;
        for (double v : cell) mean += v / 256;
        double ab = 0, aa = 0;
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 16; c++) {
                double a = cell[r * 16 + c] - mean, b = turned(turns, r, c) - mean;
                ab += a * b;
                aa += a * a;
            }
        EXPECT_LT(ab / aa, 0.5) << turns << " quarter turns";
    }
}

}  // namespace
