// Camera frame display: distortion-compensating texture grids and pixel copy.
#include "display/image.h"

#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "camera/distortion.h"
#include "base/message.h"
#include "display/screen.h"

// Draws a camera frame as the background of a view, by glDrawPixels or as a texture on a grid that
// removes lens distortion. A draw call maps the view to a slot, leaves if view or frame is
// unusable, and in texture mode sets the scissor and picks a texture routine. The routine copies
// the frame to its staging buffer, uploads it, then builds or replays the view's display list. Its
// first call defines the textures and marks its slots for building; arScreenImageReset brings that
// state back.
int arScreenDrawMode = 1;

namespace {

constexpr int kSlots = 10;

// The list holds grid geometry and texture coordinates, with zoom and distortion baked in. A
// change to either shows only after arScreenImageReset and a rebuild.
struct ListSlot {
    GLuint list;
    int needsBuild;
};

// One per texture routine: narrow, wide, half-size.
struct TextureRoutine {
    // Owned by the routine: allocated while firstCall is set, reused for later frames, freed by
    // arScreenImageReset.
    uint8_t* stagingBuffer;
    int firstCall;
    ListSlot slots[kSlots];
};

TextureRoutine narrowRoutine = {nullptr, 1, {}};
TextureRoutine wideRoutine = {nullptr, 1, {}};
TextureRoutine halfRoutine = {nullptr, 1, {}};

// Staging buffers are sized by the texture reads, not just the frame: a
// texture wider than its part of the frame reads past the last frame row.
uint8_t* allocateStaging(size_t pixels)
{
    // Zeroed memory matters: texture rows below the frame are uploaded too, and frame copies never
    // write them.
    auto* buffer = static_cast<uint8_t*>(calloc(pixels, 4));
    if (buffer == nullptr) {
        arMessagePost("malloc error!!\n");
        exit(1);
    }
    return buffer;
}

// Pixels a texture upload reads: rows of texels at a row stride, from an offset.
size_t uploadExtent(int rows, int rowLength, int offset, int texels)
{
    // The last row needs no full stride. Rows 512, stride 720, offset 512 and 256 texels give 511
    // * 720 + 768 = 368688, which is 48 pixels more than 512 * 720.
    return static_cast<size_t>(rows - 1) * rowLength + offset + texels;
}

// Display-list slot of a view, or -1 for one the ten slots do not cover.
int viewIndex(int column, int row)
{
    int index;
    if (column == 0 && row == 0)
        index = 0;
    else if (column == 1 && row == 0)
        index = 1;
    else
        index = column + (row - 1) * arScreenState.columns + 1;
    // Sub-views follow the two main views row by row: with 3 columns, (1,1) gives 2, (3,1) gives 4
    // and (1,2) gives 5. The range check keeps the result a valid index into slots.
    return index >= 0 && index < kSlots ? index : -1;
}

// Window position of an ideal image point (u, v) in a view.
void viewPosition(int column, int row, double u, double v, double* x, double* y)
{
    // Image v grows downward and window y upward, hence the subtractions. Sub-views use half the
    // zoom: at zoom 1, u = 100 lands 50 pixels from the view's left edge.
    const arScreenStateRecord& s = arScreenState;
    if (column == 0 && row == 0) {
        *x = u * s.zoom;
        *y = s.windowHeight - v * s.zoom;
    } else if (column == 1 && row == 0) {
        *x = s.mainWidth + u * s.zoom;
        *y = s.windowHeight - v * s.zoom;
    } else {
        *x = (column - 1) * s.subWidth + u * s.zoom / 2;
        *y = s.windowHeight - s.mainHeight - (row - 1) * s.subHeight - v * s.zoom / 2;
    }
}

struct Corner {
    double u, v;  // ideal image position
};

// Grid nodes are regular in the observed frame, so the correction lies entirely in the vertex
// positions; texture coordinates stay linear.
Corner toIdeal(double x, double y)
{
    Corner c;
    arCameraObservedToIdeal(arScreenState.camera.distortion, x, y, &c.u, &c.v);
    return c;
}

// A wide-frame cell is dropped when its ideal corners fold over or an edge
// lies beyond the frame border; equality keeps it.
bool cellSkipped(const Corner& p00, const Corner& p10, const Corner& p11, const Corner& p01)
{
    const double w = arScreenState.imageWidth;
    const double h = arScreenState.imageHeight;
    // One corner is enough to drop the cell: with w = 1024, p00.u = 1024 keeps it, but 1024.5
    // drops it even if p01.u is inside.
    return p00.u > p10.u || p11.u < p01.u || p00.v > p01.v || p10.v > p11.v || p10.u < 0 ||
           p11.u < 0 || p00.u > w || p01.u > w || p01.v < 0 || p11.v < 0 || p00.v > h || p10.v > h;
}

void emitCell(int column, int row, const Corner c[4], double s0, double s1, double t0, double t1)
{
    // c: P00, P10, P11, P01 with texture corners (s0,t0), (s1,t0), (s1,t1), (s0,t1).
    const double s[4] = {s0, s1, s1, s0};
    const double t[4] = {t0, t0, t1, t1};
    for (int k = 0; k < 4; k++) {
        double x, y;
        viewPosition(column, row, c[k].u, c[k].v, &x, &y);
        // Must come before the vertex, because glVertex takes the texture coordinate current at
        // that moment.
        glTexCoord2d(s[k], t[k]);
        glVertex3d(x, y, -1.0);
    }
}

// One quad per cell: cell edges in observed x and texture s come from edgeX
// and edgeS (edge j = 0 .. cellColumns); rows always split the whole frame
// height in 20.
void emitGrid(int column, int row, int cellColumns, double (*edgeX)(int j), double (*edgeS)(int j),
              double tScale, bool skipFolded)
{
    const int h = arScreenState.imageHeight;
    glBegin(GL_QUADS);
    for (int i = 1; i <= 20; i++) {
        const double y0 = h * (i - 1) / 20.0;
        const double y1 = h * i / 20.0;
        // tScale is the used share of the texture height. For 480 rows in a 512-row texture it is
        // 0.9375, so the grid ends at the last frame row and leaves the padding out.
        const double t0 = tScale * (i - 1) / 20.0;
        const double t1 = tScale * i / 20.0;
        for (int j = 1; j <= cellColumns; j++) {
            const double x0 = edgeX(j - 1);
            const double x1 = edgeX(j);
            // Neighbouring cells compute their shared nodes from identical expressions, so their
            // edges meet without cracks.
            const Corner c[4] = {toIdeal(x0, y0), toIdeal(x1, y0), toIdeal(x1, y1),
                                 toIdeal(x0, y1)};
            if (skipFolded && cellSkipped(c[0], c[1], c[2], c[3])) continue;
            emitCell(column, row, c, edgeS(j - 1), edgeS(j), t0, t1);
        }
    }
    glEnd();
}

double narrowX(int j) { return arScreenState.imageWidth * j / 20.0; }
double narrowS(int j)
{
    // Ends at the frame's right edge, not the texture's: 640 pixels in a 1024-wide texture give s
    // = 0.625 at j = 20.
    return static_cast<double>(arScreenState.imageWidth) / arScreenState.textureWidth * j / 20.0;
}
double leftX(int j) { return 512 * j / 16.0; }
double leftS(int j) { return j / 16.0; }
// Starts at 512, where leftX(16) ends, so the two parts share a seam. A 720-wide frame leaves 208
// pixels, or 52 per cell.
double rightX(int j) { return 512 + (arScreenState.imageWidth - 512) * j / 4.0; }
double rightS(int j)
{
    return static_cast<double>(arScreenState.imageWidth - 512) / arScreenState.textureWidth2 * j /
           4.0;
}
double halfS(int j)
{
    // The factor 2 is there because imageWidth is the full width while the texture holds half of
    // it; positions still come from narrowX in full-frame pixels.
    return static_cast<double>(arScreenState.imageWidth) / (2 * arScreenState.halfTextureWidth) *
           j / 20.0;
}

void beginTexture(GLuint texture, int rowLength)
{
    glEnable(GL_TEXTURE_2D);
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Makes uploads step by whole frame rows even when the texture is narrower or wider than the
    // frame.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
}

void endTexture()
{
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

void upload(bool define, int width, int height, const uint8_t* pixels)
{
    // The first upload creates the texture's storage; later ones replace its contents, so width
    // and height must stay the same until a reset.
    if (define)
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    else
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
}

void markAllSlots(TextureRoutine& r)
{
    for (ListSlot& slot : r.slots) slot.needsBuild = 1;
}

// Copies the frame into the routine's staging buffer, which the first call
// sizes to cover everything its uploads read (the last upload starts at
// uploadOffset texels into each row and is uploadWidth texels wide).
// Returns whether this call defines the textures.
bool stageFrame(TextureRoutine& r, const uint8_t* frame, int uploadOffset, int uploadWidth)
{
    const arScreenStateRecord& s = arScreenState;
    if (r.firstCall) {
        const size_t pixels = static_cast<size_t>(s.imageWidth) * s.textureHeight;
        const size_t read = uploadExtent(s.textureHeight, s.imageWidth, uploadOffset, uploadWidth);
        r.stagingBuffer = allocateStaging(read > pixels ? read : pixels);
    }
    // Fills imageHeight rows of a buffer sized for textureHeight rows, so the texture must be at
    // least as tall as the frame.
    memcpy(r.stagingBuffer, frame, static_cast<size_t>(s.imageWidth) * s.imageHeight * 4);
    // firstCall is left set here; the calling routine clears it and goes on using the returned
    // value.
    const bool define = r.firstCall != 0;
    if (define) markAllSlots(r);
    return define;
}

void narrowTexture(const uint8_t* frame, int slot, int column, int row)
{
    const arScreenStateRecord& s = arScreenState;
    TextureRoutine& r = narrowRoutine;
    const bool define = stageFrame(r, frame, 0, s.textureWidth);

    beginTexture(s.textures[0], s.imageWidth);
    // With a texture wider than the frame, each texture row also picks up the start of the next
    // frame row; narrowS stops before those texels.
    upload(define, s.textureWidth, s.textureHeight, r.stagingBuffer);
    ListSlot& list = r.slots[slot];
    if (list.needsBuild) {
        list.list = glGenLists(1);
        // Compiling also executes, so the building call draws its frame too. Binding and upload
        // stay outside the list, so a replay shows the newest frame.
        glNewList(list.list, GL_COMPILE_AND_EXECUTE);
        emitGrid(column, row, 20, narrowX, narrowS,
                 static_cast<double>(s.imageHeight) / s.textureHeight, false);
        glEndList();
        list.needsBuild = 0;
    } else {
        glCallList(list.list);
    }
    r.firstCall = 0;
    endTexture();
}

void wideTexture(const uint8_t* frame, int slot, int column, int row)
{
    const arScreenStateRecord& s = arScreenState;
    TextureRoutine& r = wideRoutine;
    const bool define = stageFrame(r, frame, 512, s.textureWidth2);
    r.firstCall = 0;
    const double tScale = static_cast<double>(s.imageHeight) / s.textureHeight;

    beginTexture(s.textures[0], s.imageWidth);
    upload(define, 512, s.textureHeight, r.stagingBuffer);
    ListSlot& list = r.slots[slot];
    if (list.needsBuild) {
        // Reserves two consecutive names: list for the left 512 columns, list + 1 for the rest.
        list.list = glGenLists(2);
        glNewList(list.list, GL_COMPILE_AND_EXECUTE);
        emitGrid(column, row, 16, leftX, leftS, tScale, true);
        glEndList();
    } else {
        glCallList(list.list);
    }

    glBindTexture(GL_TEXTURE_2D, s.textures[1]);
    // Skips 512 pixels of 4 bytes. The row length is still the full frame width, so each row
    // starts at column 512.
    upload(define, s.textureWidth2, s.textureHeight, r.stagingBuffer + 512 * 4);
    if (list.needsBuild) {
        glNewList(list.list + 1, GL_COMPILE_AND_EXECUTE);
        emitGrid(column, row, 4, rightX, rightS, tScale, true);
        glEndList();
        // Cleared only after the second list, since both halves test the same flag.
        list.needsBuild = 0;
    } else {
        glCallList(list.list + 1);
    }
    endTexture();
}

void halfTexture(const uint8_t* frame, int slot, int column, int row)
{
    const arScreenStateRecord& s = arScreenState;
    TextureRoutine& r = halfRoutine;
    // Exactly the half-size frame: with odd sizes, width x height bytes would
    // be more than it holds.
    const size_t framePixels = static_cast<size_t>(s.imageWidth / 2) * (s.imageHeight / 2);
    if (r.firstCall)
        r.stagingBuffer =
            allocateStaging(static_cast<size_t>(s.halfTextureWidth) * s.halfTextureHeight);
    memcpy(r.stagingBuffer, frame, framePixels * 4);
    const bool define = r.firstCall != 0;

    beginTexture(s.textures[2], s.imageWidth / 2);
    upload(define, s.halfTextureWidth, s.halfTextureHeight, r.stagingBuffer);
    if (define) markAllSlots(r);
    ListSlot& list = r.slots[slot];
    if (list.needsBuild) {
        list.list = glGenLists(1);
        glNewList(list.list, GL_COMPILE_AND_EXECUTE);
        emitGrid(column, row, 20, narrowX, halfS,
                 static_cast<double>(s.imageHeight) / (2 * s.halfTextureHeight), false);
        glEndList();
        list.needsBuild = 0;
    } else {
        glCallList(list.list);
    }
    r.firstCall = 0;
    endTexture();
}

void pixelCopy(const uint8_t* frame, int width, int height, double mainZoom, double subZoom,
               int column, int row)
{
    const arScreenStateRecord& s = arScreenState;
    double z, x, y;
    if (column == 0 && row == 0) {
        z = mainZoom;
        x = 0;
        y = s.windowHeight - 0.5;
    } else if (column == 1 && row == 0) {
        z = mainZoom;
        x = s.mainWidth;
        y = s.windowHeight - 0.5;
    } else {
        z = subZoom;
        x = (column - 1) * s.subWidth;
        y = s.windowHeight - s.mainHeight - (row - 1) * s.subHeight - 0.5;
    }
    // glDrawPixels works upward from the raster position; the negative vertical zoom turns that
    // downward, so the top-down frame appears upright.
    glPixelZoom(static_cast<GLfloat>(z), static_cast<GLfloat>(-z));
    glRasterPos3d(x, y, -1.0);
    glDrawPixels(width, height, GL_BGRA, GL_UNSIGNED_BYTE, frame);
}

void scissorView(int column, int row)
{
    int rect[4];
    arScreenViewRect(column, row, rect);
    // Corrected cells can reach past the view's edges; the scissor keeps them off neighbouring
    // views. The caller turns the test off again.
    glScissor(rect[0], rect[1], rect[2], rect[3]);
    glEnable(GL_SCISSOR_TEST);
}

bool frameUsable(const uint8_t* frame)
{
    return frame != nullptr && arScreenState.imageWidth > 0 && arScreenState.imageHeight > 0;
}

}  // namespace

void arScreenDrawImage(const uint8_t* frame, int column, int row)
{
    const int slot = viewIndex(column, row);
    if (!frameUsable(frame) || slot < 0) return;
    const arScreenStateRecord& s = arScreenState;
    if (arScreenDrawMode == 0) {
        // With texturing enabled, glDrawPixels fragments would be textured as well.
        glDisable(GL_TEXTURE_2D);
        pixelCopy(frame, s.imageWidth, s.imageHeight, s.zoom, s.zoom / 2, column, row);
        return;
    }
    scissorView(column, row);
    // A frame exactly as wide as the texture still takes the narrow path.
    if (s.imageWidth > s.textureWidth)
        wideTexture(frame, slot, column, row);
    else
        narrowTexture(frame, slot, column, row);
    glDisable(GL_SCISSOR_TEST);
}

void arScreenDrawHalfImage(const uint8_t* frame, int column, int row)
{
    const int slot = viewIndex(column, row);
    if (!frameUsable(frame) || slot < 0) return;
    const arScreenStateRecord& s = arScreenState;
    if (arScreenDrawMode == 0) {
        // Twice the usual zooms make up for the half size: at zoom 1, 320 pixels cover 640 in a
        // main view.
        pixelCopy(frame, s.imageWidth / 2, s.imageHeight / 2, 2 * s.zoom, s.zoom, column, row);
        return;
    }
    scissorView(column, row);
    halfTexture(frame, slot, column, row);
    glDisable(GL_SCISSOR_TEST);
}

void arScreenImageReset()
{
    for (TextureRoutine* r : {&narrowRoutine, &wideRoutine, &halfRoutine}) {
        free(r->stagingBuffer);
        r->stagingBuffer = nullptr;
        r->firstCall = 1;
        // needsBuild may be 0 here, because the next first call marks all slots before one is
        // read.
        for (ListSlot& slot : r->slots) slot = ListSlot{0, 0};
    }
}
