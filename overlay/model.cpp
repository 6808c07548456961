/*
 * Turns a glTF, OBJ, STL or PLY file into a Coin scene graph, animated when the file holds keys
 * for its nodes. arModelRead checks the path, lets assimp import through a size-limited file
 * system, validates the result and only then runs Builder: materials, meshes, nodes, animation, in
 * that order, since each step uses indices or nodes made by the ones before. The finished
 * animation passes to the top node, whose sensor on Coin's realTime field recomputes transforms
 * and skinned vertices. Refusals travel up as a reason text and are printed in one place; a
 * texture file that cannot be read is merely reported.
 */
#include "overlay/model.h"

#include <Inventor/SbLinear.h>
#include <Inventor/SoDB.h>
#include <Inventor/fields/SoSFTime.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoIndexedFaceSet.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoMaterialBinding.h>
#include <Inventor/nodes/SoMatrixTransform.h>
#include <Inventor/nodes/SoNormal.h>
#include <Inventor/nodes/SoNormalBinding.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoShapeHints.h>
#include <Inventor/nodes/SoSubNode.h>
#include <Inventor/nodes/SoTexture2.h>
#include <Inventor/nodes/SoTextureCoordinate2.h>
#include <Inventor/sensors/SoFieldSensor.h>
#include <Inventor/VRMLnodes/SoVRMLDirectionalLight.h>

#include <assimp/BaseImporter.h>
#include <assimp/DefaultIOSystem.h>
#include <assimp/GltfMaterial.h>
#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/importerdesc.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Bounds that keep a hostile or absurd file from taking the viewer's memory.
constexpr long long kMaxFileBytes = 256LL << 20;  // one file: model, buffer or picture
// The sum is kept in BoundedFiles::read_ and shared by the importer and the textures. A file
// opened twice counts twice: a 200 MB model read two times has used 400 of the 512 MB.
constexpr long long kMaxReadBytes = 512LL << 20;  // all files of one model together
// The refusal text in checkMeshes quotes this number for vertices and faces alike, which is right
// while both limits are equal.
constexpr unsigned kMaxVertices = 10000000;       // all meshes together
constexpr unsigned kMaxFaces = 10000000;
constexpr unsigned kMaxCorners = 1024;  // of one polygon, split by Coin when drawn
constexpr unsigned kMaxNodes = 100000;
// checkNodes and buildNode recurse once per level, so this bounds the stack they use. The root has
// depth 0.
constexpr unsigned kMaxNodeDepth = 256;
// Keeps a side within the short that SoTexture2's size takes, and an RGBA picture within 8192 *
// 8192 * 4 bytes = 256 MB.
constexpr unsigned kMaxPictureSide = 8192;

// ---------------------------------------------------------------------------
// Files: only regular files of bounded size reach the importer; a FIFO or a
// device would block it or feed it without end.

class BoundedFiles : public Assimp::DefaultIOSystem {
public:
    bool Exists(const char* file) const override
    {
        // stat follows links and does not open the file, so a pipe is reported as absent without
        // waiting for a writer.
        struct stat st;
        return file != nullptr && ::stat(file, &st) == 0 && S_ISREG(st.st_mode);
    }

    Assimp::IOStream* Open(const char* file, const char* mode) override
    {
        // Reading modes such as "rb" pass; any mode that could write, append or update is turned
        // away before the file is touched.
        if (file == nullptr || mode == nullptr || std::strpbrk(mode, "wa+") != nullptr)
            return nullptr;
        std::string why;
        if (!admit(file, why)) {
            // Later refusals do not replace the first one, which arModelRead prefers to the
            // importer's own message.
            if (problem.empty()) problem = why;
            return nullptr;
        }
        return DefaultIOSystem::Open(file, mode);
    }

    // Counts the file against the model's budget; false with the reason when it may not be read.
    bool admit(const std::string& file, std::string& why)
    {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0) {
            why = "\"" + file + "\" cannot be opened";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            why = "\"" + file + "\" is not a regular file";
            return false;
        }
        // Both tests come before the sum is updated, so a refused file uses up none of the budget.
        if (st.st_size > kMaxFileBytes || read_ + st.st_size > kMaxReadBytes) {
            why = "\"" + file + "\" is larger than the " + std::to_string(kMaxFileBytes >> 20) +
                  " MB a model file may have";
            return false;
        }
        read_ += st.st_size;
        return true;
    }

    std::string problem;  // first file refused, as a reason

private:
    // Bytes admitted so far, by the size stat gave at each opening.
    long long read_ = 0;
};

bool readWhole(BoundedFiles& files, const std::string& path, std::vector<unsigned char>& data,
               std::string& why)
{
    // Texture files are charged to the same budget as the files the importer opened. When this
    // fails, data is left as it was.
    if (!files.admit(path, why)) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        why = "\"" + path + "\" cannot be opened";
        return false;
    }
    data.clear();
    unsigned char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        // admit judged the size stat gave; this bounds what is really read, should the file grow
        // in the meantime.
        if (data.size() + got > size_t(kMaxFileBytes)) break;
        data.insert(data.end(), chunk, chunk + got);
    }
    std::fclose(f);
    return true;
}

// The PLY reader trusts its header: it reserves room for every element declared
// (billions, in a file of a few bytes) and loops without end on some malformed
// header (one cut short, for one). The header is checked here first: its end
// present, every format, element and property line well-formed with known
// types, and the declared elements no more than the file can hold.
bool plyHeaderSound(const char* path, long long fileSize, std::string& why)
{
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return true;  // the importer says why
    // Bytes of one binary value of a PLY type; 0 marks a name that is not a type, which the
    // property test below relies on.
    auto scalarSize = [](const std::string& t) -> int {
        if (t == "char" || t == "uchar" || t == "int8" || t == "uint8") return 1;
        if (t == "short" || t == "ushort" || t == "int16" || t == "uint16") return 2;
        if (t == "int" || t == "uint" || t == "float" || t == "int32" || t == "uint32" ||
            t == "float32")
            return 4;
        if (t == "double" || t == "float64") return 8;
        return 0;
    };
    char line[1024];
    bool ascii = false, ended = false;
    // A count of -1 means that no element has been declared yet, so a property line that comes
    // first is refused. needed sums the least bytes of the elements already closed.
    long long headerBytes = 0, needed = 0, count = -1, elementBytes = 0;
    std::string element;
    // Counts the element just declared against what the file can hold.
    auto close = [&] {
        if (count < 0) return true;
        // Header lines still to come are not counted yet, so at an element line this room is an
        // upper bound and the test errs towards accepting.
        const long long room = fileSize - headerBytes - needed;
        // Dividing avoids the overflow that count * elementBytes could meet. With 800 bytes of
        // room and three binary floats per vertex, 800 / 12 = 66, so 67 vertices are refused.
        if (elementBytes > 0 && count > room / elementBytes) {
            why = "its header declares " + std::to_string(count) + " " + element +
                  " elements, more than the file holds";
            return false;
        }
        needed += count * elementBytes;
        return true;
    };
    // The reader takes "propertyx" for "property": such a line is refused, not skipped.
    auto startsWithKeyword = [](const std::string& w) {
        for (const char* k : {"format", "element", "property", "end_header"}) {
            if (w.compare(0, std::strlen(k), k) == 0) return true;
        }
        return false;
    };
    bool sound = true;
    int number = 0;
    // A header of more than 10000 lines ends the loop unfinished and is refused as having no end.
    // A line longer than the buffer arrives in pieces, each numbered and judged as a line.
    while (sound && !ended && number < 10000 && std::fgets(line, sizeof line, f) != nullptr) {
        ++number;
        headerBytes += static_cast<long long>(std::strlen(line));
        char word[64] = "", a[64] = "", b[64] = "", c[64] = "", d[64] = "";
        // The width 63 leaves room for the terminating zero in each 64-byte buffer. n tells how
        // many words were found, which the tests below compare with the form of each line.
        const int n = std::sscanf(line, "%63s %63s %63s %63s %63s", word, a, b, c, d);
        const std::string w = word;
        bool good = false;
        if (number == 1) {
            good = n == 1 && w == "ply";
        } else if (!startsWithKeyword(w)) {
            good = true;  // comments, and free text some exporters write, as the reader takes them
        } else if (w == "format") {
            good = n == 3 &&
                   (std::strcmp(a, "ascii") == 0 || std::strcmp(a, "binary_little_endian") == 0 ||
                    std::strcmp(a, "binary_big_endian") == 0);
            ascii = std::strcmp(a, "ascii") == 0;
        } else if (w == "element") {
            // Digits alone, at most 15 of them, so strtoll can neither meet a sign nor overflow.
            good = n == 3 && b[0] != '\0' && std::strspn(b, "0123456789") == std::strlen(b) &&
                   std::strlen(b) < 16;
            // The previous element has all its properties by now and is judged before its values
            // are overwritten. When close fails, it has set why, and the cleared sound keeps the
            // general message below from replacing it.
            if (good && (sound = close())) {
                element = a;
                count = std::strtoll(b, nullptr, 10);
                elementBytes = 0;
            }
        } else if (w == "property") {
            // A list has five words, as in "property list uchar int vertex_indices". Only its
            // count field is charged, because a list may be empty and its length is not in the
            // header.
            const bool list = std::strcmp(a, "list") == 0;
            good = count >= 0 && (list ? n == 5 && scalarSize(b) > 0 && scalarSize(c) > 0
                                       : n == 3 && scalarSize(a) > 0);
            // An ASCII value takes a digit and a separator at least.
            if (good) elementBytes += ascii ? 2 : scalarSize(list ? b : a);
        } else if (w == "end_header") {
            good = n == 1;
            // No element line follows the last element, so it is closed here.
            ended = good && (sound = close());
        }
        if (!good && sound) {
            why = "line " + std::to_string(number) + " of its header is not PLY";
            sound = false;
        }
    }
    std::fclose(f);
    if (sound && !ended) why = "its header has no end";
    return sound && ended;
}

// ---------------------------------------------------------------------------
// Pictures: decoded here so that their size is checked before anything is
// allocated for them. Rows bottom to top, as Coin keeps them.

struct Picture {
    unsigned width = 0, height = 0;
    int components = 0;  // 3 or 4
    // Holds width * height * components bytes once decoded; empty stands for no picture at all.
    std::vector<unsigned char> pixels;
};

std::string sideMessage(unsigned w, unsigned h)
{
    return "a texture of " + std::to_string(w) + " x " + std::to_string(h) +
           " pixels is larger than " + std::to_string(kMaxPictureSide) + " a side";
}

bool decodePng(const unsigned char* data, size_t size, Picture& out, std::string& why)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // This reads the header alone, so the sides are known before any pixel memory is requested.
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        why = std::string("a PNG texture is damaged (") + image.message + ")";
        return false;
    }
    if (image.width > kMaxPictureSide || image.height > kMaxPictureSide) {
        why = sideMessage(image.width, image.height);
        // The header read left libpng state attached to image, and no finishing read follows here
        // to release it.
        png_image_free(&image);
        return false;
    }
    // libpng converts grey, palette and RGB files to this layout. It has to be set before the size
    // and stride macros below, which compute from it.
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.components = 4;
    out.pixels.assign(size_t(PNG_IMAGE_SIZE(image)), 0);
    // A negative stride stores the rows bottom to top.
    const png_int_32 stride = -png_int_32(PNG_IMAGE_ROW_STRIDE(image));
    // The pointer stays at the start of the buffer even with a negative stride: libpng finds the
    // last row itself.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), stride, nullptr)) {
        why = std::string("a PNG texture is damaged (") + image.message + ")";
        png_image_free(&image);
        return false;
    }
    return true;
}

struct JpegFailure {
    // Has to stay the first member: libjpeg hands back a pointer to the manager, and jpegFail
    // casts it to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would end the process. The text is formatted before
// the jump, while the decoder's error state is still there.
void jpegFail(j_common_ptr info)
{
    JpegFailure* failure = reinterpret_cast<JpegFailure*>(info->err);
    info->err->format_message(info, failure->message);
    std::longjmp(failure->jump, 1);
}

// Drops warnings and traces that would otherwise go to stderr. libjpeg carries on after a warning,
// so a slightly damaged picture may still decode.
void jpegQuiet(j_common_ptr, int) {}

// No object with a destructor may be made between setjmp and the jumps back to it.
bool decodeJpeg(const unsigned char* data, size_t size, Picture& out, std::string& why)
{
    jpeg_decompress_struct info;
    JpegFailure failure;
    // Fills the manager with the defaults, so the two replacements have to come after it.
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpegFail;
    failure.manager.emit_message = jpegQuiet;
    failure.message[0] = '\0';
    out.pixels.clear();
    out.pixels.shrink_to_fit();
    // Returns 0 when first called. An error in any libjpeg call below comes back here with 1, and
    // the decoder is released in this one place.
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&info);
        why = std::string("a JPEG texture is damaged (") + failure.message + ")";
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    // Fills in the sides without allocating the image, which lets them be checked before
    // jpeg_start_decompress.
    jpeg_read_header(&info, TRUE);
    if (info.image_width > kMaxPictureSide || info.image_height > kMaxPictureSide) {
        why = sideMessage(info.image_width, info.image_height);
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Set after the header is read, since reading it chooses a default. Grey and YCbCr files then
    // arrive as three bytes per pixel too.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = info.output_width;
    out.height = info.output_height;
    out.components = 3;
    out.pixels.resize(size_t(out.width) * out.height * 3);
    while (info.output_scanline < info.output_height) {
        // The first scanline goes to the last row: with a height of 100, scanline 0 lands in row
        // 99 and scanline 99 in row 0. libjpeg advances output_scanline itself.
        JSAMPROW row = &out.pixels[size_t(out.height - 1 - info.output_scanline) * out.width * 3];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

bool decodePicture(const unsigned char* data, size_t size, Picture& out, std::string& why)
{
    // The leading bytes decide, not the file's name or the type the model declares, so a JPEG
    // named .png is still decoded.
    if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0)
        return decodePng(data, size, out, why);
    if (size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff)
        return decodeJpeg(data, size, out, why);
    why = "a texture is neither PNG nor JPEG";
    return false;
}

// Three components when every pixel is opaque: nothing to blend.
void dropOpaqueAlpha(Picture& p)
{
    if (p.components != 4) return;
    const size_t count = size_t(p.width) * p.height;
    for (size_t i = 0; i < count; ++i) {
        // A single pixel that is not fully opaque keeps all four components.
        if (p.pixels[i * 4 + 3] != 255) return;
    }
    for (size_t i = 0; i < count; ++i) {
        // Packing in place works from the front because the write position i * 3 + c is never
        // beyond the read position i * 4 + c: pixel 2 moves from bytes 8 to 10 down to 6 to 8.
        for (int c = 0; c < 3; ++c) p.pixels[i * 3 + c] = p.pixels[i * 4 + c];
    }
    p.pixels.resize(count * 3);
    p.components = 3;
}

// ---------------------------------------------------------------------------
// Animation: the keys of each animated node, replayed on the overlay's clock.

bool finite(const aiVector3D& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
bool finite(const aiQuaternion& q)
{
    return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}
bool finite(const aiMatrix4x4& m)
{
    // Walks the sixteen floats as one array, relying on aiMatrix4x4 storing a1 to d4 without gaps.
    const float* e = &m.a1;
    for (int i = 0; i < 16; ++i) {
        if (!std::isfinite(e[i])) return false;
    }
    return true;
}

SbMatrix toSb(const aiMatrix4x4& m)
{
    // assimp multiplies column vectors, Coin row vectors.
    return SbMatrix(m.a1, m.b1, m.c1, m.d1, m.a2, m.b2, m.c2, m.d2, m.a3, m.b3, m.c3, m.d3, m.a4,
                    m.b4, m.c4, m.d4);
}

// The key pair around time and the fraction between them.
template <class Key>
size_t locate(const std::vector<Key>& keys, double time, float& fraction)
{
    // Needs at least one key, sorted by time. A fraction of 0 tells the callers to use the key at
    // the returned index alone; they depend on it at the last key, which has no successor.
    fraction = 0.0f;
    if (time <= keys.front().mTime) return 0;
    if (time >= keys.back().mTime) return keys.size() - 1;
    // The first key later than time. The two tests above make sure it exists and is not the first
    // one. With keys at 0, 10 and 20 and time 15 it is the key at 20, so i = 1 and the fraction is
    // 0.5.
    const auto next = std::upper_bound(keys.begin(), keys.end(), time,
                                       [](double t, const Key& k) { return t < k.mTime; });
    const size_t i = size_t(next - keys.begin()) - 1;
    const double span = keys[i + 1].mTime - keys[i].mTime;
    fraction = span > 0.0 ? float((time - keys[i].mTime) / span) : 0.0f;
    return i;
}

aiVector3D sample(const std::vector<aiVectorKey>& keys, double time, const aiVector3D& fallback)
{
    // A track without keys keeps the node's rest value, so a node with rotation keys alone stays
    // where the file put it.
    if (keys.empty()) return fallback;
    float f;
    const size_t i = locate(keys, time, f);
    if (f == 0.0f) return keys[i].mValue;
    return keys[i].mValue + (keys[i + 1].mValue - keys[i].mValue) * f;
}

aiQuaternion sample(const std::vector<aiQuatKey>& keys, double time, const aiQuaternion& fallback)
{
    if (keys.empty()) return fallback;
    float f;
    const size_t i = locate(keys, time, f);
    if (f == 0.0f) return keys[i].mValue;
    aiQuaternion q;
    // Spherical interpolation between the two rotations; normalising afterwards removes rounding
    // drift that would otherwise scale the node.
    aiQuaternion::Interpolate(q, keys[i].mValue, keys[i + 1].mValue, f);
    return q.Normalize();
}

struct Channel {
    int node;  // index into Animation::nodes
    // Decomposed from the node's own transform; used for those of the three tracks that have no
    // keys.
    aiVector3D restPosition, restScale;
    aiQuaternion restRotation;
    std::vector<aiVectorKey> positions, scales;
    std::vector<aiQuatKey> rotations;
};

// A node of the model, parents before children.
struct Joint {
    int parent;  // -1 at the top
    // Held by the node's separator in the graph, not by this struct. The animation belongs to the
    // model's top node and writes through this pointer.
    SoMatrixTransform* transform;
    // rest is the transform from the file and local the current one. global, down from the model's
    // root, is worked out only when there are skins to bend.
    aiMatrix4x4 rest, local, global;
};

// A mesh bent by joints: its rest vertices, blended anew each time the clock moves.
struct Skin {
    unsigned mesh = 0;
    int node = -1;  // the node that draws the mesh
    // Both nodes are children of the mesh's separator and are not referenced here; bend overwrites
    // their values.
    SoCoordinate3* points = nullptr;
    SoNormal* normals = nullptr;
    std::vector<aiVector3D> restPoints, restNormals;
    struct Bone {
        // While Builder collects skins this is an index into boneNames; buildAnimation replaces it
        // with an index into the nodes before bend uses it.
        int node;
        aiMatrix4x4 offset;  // mesh space to the joint's
        std::vector<aiVertexWeight> weights;
    };
    std::vector<Bone> bones;
    // Work arrays kept between ticks, so that bending does not allocate afresh at every clock
    // change.
    std::vector<aiVector3D> bentPoints, bentNormals;
    std::vector<float> weightSums;
};

struct Animation {
    double ticksPerSecond = 1.0;
    double durationTicks = 0.0;
    std::vector<Channel> channels;
    std::vector<Joint> nodes;
    std::vector<Skin> skins;
    void show(double now)
    {
        // Cycles counted from time 0, as a looping TimeSensor that started then,
        // so a model and a world's animations keep step at any clock.
        double ticks = std::max(0.0, now) * ticksPerSecond;
        // Wraps into one cycle: at 25 ticks a second and a duration of 50, a clock of 3 s gives 75
        // ticks and shows tick 25. Without a duration, tick 0 is shown.
        ticks =
            durationTicks > 0.0 ? ticks - std::floor(ticks / durationTicks) * durationTicks : 0.0;
        for (const Channel& c : channels) {
            Joint& joint = nodes[size_t(c.node)];
            // Scale applies first, then rotation, then position. Nodes without a channel keep the
            // local transform they were built with.
            joint.local = aiMatrix4x4(sample(c.scales, ticks, c.restScale),
                                      sample(c.rotations, ticks, c.restRotation),
                                      sample(c.positions, ticks, c.restPosition));
            joint.transform->matrix.setValue(toSb(joint.local));
        }
        // Coin combines the transforms itself when drawing; the global ones are needed for skins
        // alone.
        if (skins.empty()) return;
        // One pass is enough because a parent stands before its children and so already has its
        // new global. Nodes without a channel are included, as one above them may have moved.
        for (Joint& j : nodes)
            j.global = j.parent < 0 ? j.local : nodes[size_t(j.parent)].global * j.local;
        for (Skin& skin : skins) bend(skin);
    }

    void bend(Skin& skin)
    {
        // A node scaled to nothing (a common way to hide a part) has no inverse:
        // the mesh keeps its last shape, which is drawn at no size anyway.
        const aiMatrix4x4& drawnBy = nodes[size_t(skin.node)].global;
        const float determinant = drawnBy.Determinant();
        if (determinant == 0.0f || !std::isfinite(determinant)) return;
        const size_t count = skin.restPoints.size();
        // The loops below add into these arrays, so they start from zero at each tick. The bent
        // points begin from the rest shape every time, and errors do not build up.
        skin.bentPoints.assign(count, aiVector3D());
        skin.bentNormals.assign(skin.restNormals.size(), aiVector3D());
        skin.weightSums.assign(count, 0.0f);
        // The mesh is drawn under its node's transform: undo it.
        const aiMatrix4x4 toNode = aiMatrix4x4(drawnBy).Inverse();
        for (const Skin::Bone& bone : skin.bones) {
            // Read from right to left: from mesh space to the joint's, from there to the model's
            // root, then back into the space of the node that draws the mesh.
            const aiMatrix4x4 m = toNode * nodes[size_t(bone.node)].global * bone.offset;
            // The 3x3 part leaves out the translation, which would tilt a normal.
            const aiMatrix3x3 turn(m);
            for (const aiVertexWeight& w : bone.weights) {
                // The vertex number is used unchecked; addSkin has dropped weights beyond the
                // vertex count.
                skin.bentPoints[w.mVertexId] += (m * skin.restPoints[w.mVertexId]) * w.mWeight;
                if (!skin.restNormals.empty())
                    skin.bentNormals[w.mVertexId] +=
                        (turn * skin.restNormals[w.mVertexId]) * w.mWeight;
                skin.weightSums[w.mVertexId] += w.mWeight;
            }
        }
        for (size_t v = 0; v < count; ++v) {
            const float sum = skin.weightSums[v];
            // Written as a negation so that a sum that is not a number also takes this branch.
            if (!(sum > 1e-6f)) {
                skin.bentPoints[v] = skin.restPoints[v];  // no joint holds it
                if (!skin.restNormals.empty()) skin.bentNormals[v] = skin.restNormals[v];
                continue;
            }
            // Makes up for weights that do not add up to 1. Two joints at rest with weights 0.25
            // each give half the position and a sum of 0.5; undivided, the vertex would sit
            // halfway to the origin.
            skin.bentPoints[v] /= sum;
        }
        // The cast relies on aiVector3D being three packed floats. Setting all values in one call
        // notifies the graph once instead of once per vertex.
        skin.points->point.setValues(0, int(count),
                                     reinterpret_cast<const float(*)[3]>(skin.bentPoints.data()));
        if (skin.normals != nullptr)
            skin.normals->vector.setValues(
                0, int(skin.bentNormals.size()),
                reinterpret_cast<const float(*)[3]>(skin.bentNormals.data()));
    }
};

}  // namespace

// The model's top node: owns the animation and follows the overlay's clock.
class QuorvixModel : public SoSeparator {
    SO_NODE_HEADER(QuorvixModel);

public:
    // Registers the type with Coin, which has to be initialised before. It must run once before
    // the first instance is made; arModelRead sees to that.
    static void initClass() { SO_NODE_INIT_CLASS(QuorvixModel, SoSeparator, "Separator"); }
    QuorvixModel() { SO_NODE_CONSTRUCTOR(QuorvixModel); }

    void play(std::unique_ptr<Animation> animation)
    {
        // Stored before the sensor is attached, because tick uses the animation without testing
        // it.
        animation_ = std::move(animation);
        SoField* clock = SoDB::getGlobalField("realTime");
        // Without the clock field the model simply stays in the pose its file gives.
        if (clock == nullptr) return;
        sensor_.reset(new SoFieldSensor(&QuorvixModel::tick, this));
        // Immediately, so the pose is set in the update that moved the clock.
        sensor_->setPriority(0);
        sensor_->attach(clock);
    }

protected:
    // Protected, as Coin nodes are destroyed by the last unref and not by delete.
    ~QuorvixModel() override
    {
        // Stops the clock from calling tick with a model that is being destroyed.
        if (sensor_) sensor_->detach();
    }

private:
    static void tick(void* self, SoSensor*)
    {
        QuorvixModel* model = static_cast<QuorvixModel*>(self);
        // The field is looked up at each call; realTime is a time field, and its value is
        // converted to seconds here.
        const SoSFTime* clock = static_cast<const SoSFTime*>(SoDB::getGlobalField("realTime"));
        if (clock != nullptr) model->animation_->show(clock->getValue().getValue());
    }

    // Declared before the sensor, so the sensor is destroyed first and the animation outlives it.
    std::unique_ptr<Animation> animation_;
    std::unique_ptr<SoFieldSensor> sensor_;
};

SO_NODE_SOURCE(QuorvixModel);

namespace {

// ---------------------------------------------------------------------------
// Checks of the imported scene, before anything is built from it.

bool checkNodes(const aiScene* scene, const aiNode* node, unsigned depth,
                std::set<const aiNode*>& seen, std::string& why)
{
    if (depth > kMaxNodeDepth) {
        why = "its nodes nest deeper than " + std::to_string(kMaxNodeDepth);
        return false;
    }
    // Fails for any node met a second time, whether through a loop or from two parents. This ends
    // the recursion on a loop, and it guarantees that buildNode meets each node once.
    if (!seen.insert(node).second) {
        why = "the node \"" + std::string(node->mName.C_Str()) + "\" contains itself";
        return false;
    }
    if (seen.size() > kMaxNodes) {
        why = "it has more than " + std::to_string(kMaxNodes) + " nodes";
        return false;
    }
    // One such value would spread to everything below the node, and through the globals into
    // skinned vertices.
    if (!finite(node->mTransformation)) {
        why = "the node \"" + std::string(node->mName.C_Str()) +
              "\" has a transform that is not finite";
        return false;
    }
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
        // buildNode uses these numbers as indices without another test.
        if (node->mMeshes == nullptr || node->mMeshes[i] >= scene->mNumMeshes) {
            why = "the node \"" + std::string(node->mName.C_Str()) +
                  "\" names a mesh that does not exist";
            return false;
        }
    }
    for (unsigned i = 0; i < node->mNumChildren; ++i) {
        if (node->mChildren == nullptr || node->mChildren[i] == nullptr) {
            why = "a node is missing";
            return false;
        }
        // The first fault ends the whole walk, and its reason is passed up unchanged.
        if (!checkNodes(scene, node->mChildren[i], depth + 1, seen, why)) return false;
    }
    return true;
}

bool checkMeshes(const aiScene* scene, std::string& why)
{
    // Wide enough that adding 32-bit counts cannot wrap past the limits.
    unsigned long long vertices = 0, faces = 0;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh* mesh = scene->mMeshes[m];
        const std::string name = "the mesh \"" + std::string(mesh->mName.C_Str()) + "\"";
        vertices += mesh->mNumVertices;
        faces += mesh->mNumFaces;
        // Tested before this mesh's vertices and faces are walked, so the work done here is
        // bounded as well.
        if (vertices > kMaxVertices || faces > kMaxFaces) {
            why = "it has more than " + std::to_string(kMaxVertices) + " vertices or faces";
            return false;
        }
        if (mesh->mNumVertices > 0 && mesh->mVertices == nullptr) {
            why = name + " has no vertex positions";
            return false;
        }
        // buildMeshes indexes looks by this number, which has one entry per material.
        if (mesh->mMaterialIndex >= scene->mNumMaterials) {
            why = name + " names a material that does not exist";
            return false;
        }
        for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
            // Normals are left out on purpose: a broken normal is replaced while building, whereas
            // a broken position or texture coordinate refuses the model.
            if (!finite(mesh->mVertices[v]) ||
                (mesh->mTextureCoords[0] && !finite(mesh->mTextureCoords[0][v]))) {
                why = name + " has a vertex value that is not finite";
                return false;
            }
        }
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices > kMaxCorners) {
                why = name + " has a face of more than " + std::to_string(kMaxCorners) + " corners";
                return false;
            }
            for (unsigned k = 0; k < face.mNumIndices; ++k) {
                // The indices go to Coin as they stand, and one beyond the points would make it
                // read outside them.
                if (face.mIndices[k] >= mesh->mNumVertices) {
                    why = name + " has a vertex index out of range (" +
                          std::to_string(face.mIndices[k]) + " of " +
                          std::to_string(mesh->mNumVertices) + " vertices)";
                    return false;
                }
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Building the Coin graph.

struct Builder {
    const aiScene* scene = nullptr;
    std::string folder;  // of the model file, with its slash
    // The file system the importer owns, so the importer has to live as long as the builder uses
    // it.
    BoundedFiles* files = nullptr;
    FILE* err = nullptr;
    std::string path;
    std::string why;  // set when the model is refused

    // One material's nodes, shared by all meshes that use it. The builder holds one reference to
    // each until it is destroyed.
    struct Look {
        SoShapeHints* sides = nullptr;
        SoMaterial* material = nullptr;
        SoTexture2* texture = nullptr;  // null: untextured
    };
    // Indexed by the scene's material numbers, as meshes below is by its mesh numbers.
    std::vector<Look> looks;
    std::vector<SoSeparator*> meshes;       // null: nothing to draw
    std::vector<Joint> nodes;               // in the order buildNode meets them
    std::map<std::string, int> nodeByName;  // the first node of each name
    std::vector<int> meshNode;              // the first node that draws each mesh
    std::vector<Skin> skins;

    ~Builder()
    {
        // Gives up the builder's own references. Nodes already placed in the graph live on through
        // their parents; those of a refused model, or not used by any mesh, disappear here.
        for (Look& l : looks) {
            if (l.sides) l.sides->unref();
            if (l.material) l.material->unref();
            if (l.texture) l.texture->unref();
        }
        for (SoSeparator* s : meshes) {
            if (s) s->unref();
        }
    }

    // Picture of a material's texture; false refuses the model, an empty
    // picture leaves the material untextured.
    bool picture(const aiString& name, Picture& out)
    {
        const aiTexture* embedded = scene->GetEmbeddedTexture(name.C_Str());
        if (embedded != nullptr) {
            if (embedded->pcData == nullptr) {
                why = "an embedded texture holds no data";
                return false;
            }
            // In assimp a height of 0 means that the data is a whole compressed file and the width
            // its length in bytes.
            if (embedded->mHeight == 0) {
                return decodePicture(reinterpret_cast<const unsigned char*>(embedded->pcData),
                                     embedded->mWidth, out, why);
            }
            // The texels are already in memory, but the copy below would be as large again.
            if (embedded->mWidth > kMaxPictureSide || embedded->mHeight > kMaxPictureSide) {
                why = sideMessage(embedded->mWidth, embedded->mHeight);
                return false;
            }
            out.width = embedded->mWidth;
            out.height = embedded->mHeight;
            out.components = 4;
            out.pixels.resize(size_t(out.width) * out.height * 4);
            for (unsigned y = 0; y < out.height; ++y) {
                for (unsigned x = 0; x < out.width; ++x) {
                    const aiTexel& t = embedded->pcData[size_t(y) * out.width + x];
                    unsigned char* p =
                        &out.pixels[(size_t(out.height - 1 - y) * out.width + x) * 4];
                    // Copied by name, since aiTexel stores blue first.
                    p[0] = t.r;
                    p[1] = t.g;
                    p[2] = t.b;
                    p[3] = t.a;
                }
            }
            return true;
        }
        // assimp writes "*0", "*1" and so on for embedded textures; such a name is not a file to
        // look for.
        if (name.length == 0 || name.data[0] == '*') {
            why = "a material names an embedded texture that does not exist";
            return false;
        }
        std::string file = name.C_Str();
        std::replace(file.begin(), file.end(), '\\', '/');
        if (file.compare(0, 7, "file://") == 0) file.erase(0, 7);
        if (file[0] != '/') file = folder + file;
        std::vector<unsigned char> data;
        std::string missing;
        if (!readWhole(*files, file, data, missing)) {
            // A missing picture leaves its material untextured, as in a world.
            std::fprintf(err, "The model \"%s\": texture %s; drawn without it.\n", path.c_str(),
                         missing.c_str());
            return true;
        }
        // Unlike a file that cannot be read, a picture that is there but cannot be decoded refuses
        // the model.
        return decodePicture(data.data(), data.size(), out, why);
    }

    bool buildLooks()
    {
        for (unsigned i = 0; i < scene->mNumMaterials; ++i) {
            const aiMaterial* m = scene->mMaterials[i];
            Look look;
            aiColor4D colour(0.8f, 0.8f, 0.8f, 1.0f);
            // The base colour is tried first, then the diffuse colour; a material with neither
            // keeps the light grey set above.
            if (m->Get(AI_MATKEY_BASE_COLOR, colour) != AI_SUCCESS)
                m->Get(AI_MATKEY_COLOR_DIFFUSE, colour);
            float alpha = colour.a;
            float opacity = 1.0f;
            // A material may state its transparency in the colour, in the opacity or in both; the
            // more transparent one wins.
            if (m->Get(AI_MATKEY_OPACITY, opacity) == AI_SUCCESS) alpha = std::min(alpha, opacity);
            aiString mode;
            const bool gltf = m->Get(AI_MATKEY_GLTF_ALPHAMODE, mode) == AI_SUCCESS;
            // glTF's OPAQUE mode says that alpha is to be ignored. That goes for the texture too,
            // so its alpha is overwritten further down.
            const bool opaque = gltf && std::strcmp(mode.C_Str(), "OPAQUE") == 0;
            if (opaque || !std::isfinite(alpha)) alpha = 1.0f;
            auto clamp01 = [](float v) {
                return std::isfinite(v) ? std::min(1.0f, std::max(0.0f, v)) : 0.8f;
            };
            const SbColor diffuse(clamp01(colour.r), clamp01(colour.g), clamp01(colour.b));
            // One-sided only where the file says so (glTF's doubleSided false):
            // the other formats do not say, and their windings vary.
            int twoSided = 1;
            look.sides = new SoShapeHints;
            look.sides->ref();
            // With a known ordering, SOLID makes Coin skip back faces, while the unknown shape
            // type has it light both sides.
            look.sides->vertexOrdering = SoShapeHints::COUNTERCLOCKWISE;
            const bool oneSided =
                m->Get(AI_MATKEY_TWOSIDED, twoSided) == AI_SUCCESS && twoSided == 0;
            look.sides->shapeType =
                oneSided ? SoShapeHints::SOLID : SoShapeHints::UNKNOWN_SHAPE_TYPE;
            // Coin splits polygons into triangles itself, concave ones included.
            look.sides->faceType = SoShapeHints::UNKNOWN_FACE_TYPE;
            look.material = new SoMaterial;
            look.material->ref();
            look.material->diffuseColor.setValue(diffuse);
            look.material->ambientColor.setValue(diffuse * 0.4f);
            look.material->specularColor.setValue(0.1f, 0.1f, 0.1f);
            look.material->shininess.setValue(0.2f);
            // Coin counts transparency, the opposite of alpha: an alpha of 0.75 gives 0.25.
            look.material->transparency.setValue(1.0f - clamp01(alpha));

            aiString textureName;
            if (m->GetTexture(aiTextureType_BASE_COLOR, 0, &textureName) == AI_SUCCESS ||
                m->GetTexture(aiTextureType_DIFFUSE, 0, &textureName) == AI_SUCCESS) {
                Picture p;
                if (!picture(textureName, p)) {
                    // Pushed even on failure, so that the destructor releases the nodes already
                    // referenced.
                    looks.push_back(look);
                    return false;
                }
                // Empty when the file could not be read: the material then stays without a
                // texture.
                if (!p.pixels.empty()) {
                    if (opaque) {
                        // Does nothing for a three-component picture. After it, dropOpaqueAlpha
                        // finds every pixel opaque and removes the fourth component.
                        for (size_t k = 3; p.components == 4 && k < p.pixels.size(); k += 4)
                            p.pixels[k] = 255;
                    }
                    dropOpaqueAlpha(p);
                    look.texture = new SoTexture2;
                    look.texture->ref();
                    look.texture->image.setValue(SbVec2s(short(p.width), short(p.height)),
                                                 p.components, p.pixels.data());
                    // Multiplies the texture with the material's colour, so a tint in the material
                    // still shows.
                    look.texture->model = SoTexture2::MODULATE;
                }
            }
            looks.push_back(look);
        }
        return true;
    }

    void buildMeshes()
    {
        for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
            const aiMesh* mesh = scene->mMeshes[i];
            std::vector<int32_t> index;
            for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
                const aiFace& face = mesh->mFaces[f];
                if (face.mNumIndices < 3) continue;  // points and lines are not drawn
                for (unsigned k = 0; k < face.mNumIndices; ++k)
                    index.push_back(int32_t(face.mIndices[k]));
                // -1 ends a polygon: a triangle is stored as 0, 1, 2, -1.
                index.push_back(-1);
            }
            if (index.empty()) {
                // Keeps the list in step with the scene's mesh numbers, which buildNode uses to
                // index it.
                meshes.push_back(nullptr);
                continue;
            }
            SoSeparator* s = new SoSeparator;
            // The builder's own reference; each node that draws the mesh adds one through
            // addChild.
            s->ref();
            const Look& look = looks[mesh->mMaterialIndex];
            s->addChild(look.sides);
            s->addChild(look.material);
            if (mesh->mColors[0] != nullptr) {
                // Comes after the shared material and replaces its colours for this mesh, so the
                // material's colour has to be multiplied in here.
                SoMaterial* colours = new SoMaterial;
                std::vector<SbColor> c(mesh->mNumVertices);
                std::vector<float> clear(mesh->mNumVertices);
                const float baseClear = look.material->transparency[0];
                for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
                    const aiColor4D& k = mesh->mColors[0][v];
                    auto unit = [](float x) {
                        return std::isfinite(x) ? std::min(1.0f, std::max(0.0f, x)) : 1.0f;
                    };
                    c[v].setValue(unit(k.r) * look.material->diffuseColor[0][0],
                                  unit(k.g) * look.material->diffuseColor[0][1],
                                  unit(k.b) * look.material->diffuseColor[0][2]);
                    // The material's transparency is repeated for each vertex; the alpha of the
                    // vertex colour is not used.
                    clear[v] = baseClear;
                }
                colours->diffuseColor.setValues(0, int(c.size()), c.data());
                colours->ambientColor.setValue(look.material->ambientColor[0]);
                colours->transparency.setValues(0, int(clear.size()), clear.data());
                s->addChild(colours);
                SoMaterialBinding* binding = new SoMaterialBinding;
                // No separate material index is set, so Coin looks colours up by the coordinate
                // index. The normals and texture coordinates below follow the same rule, which is
                // why each array has one entry per vertex.
                binding->value = SoMaterialBinding::PER_VERTEX_INDEXED;
                s->addChild(binding);
            }
            // Both are needed: a mesh without texture coordinates is drawn in its plain material.
            if (look.texture != nullptr && mesh->mTextureCoords[0] != nullptr) {
                s->addChild(look.texture);
                SoTextureCoordinate2* uv = new SoTextureCoordinate2;
                std::vector<SbVec2f> t(mesh->mNumVertices);
                for (unsigned v = 0; v < mesh->mNumVertices; ++v)
                    t[v].setValue(mesh->mTextureCoords[0][v].x, mesh->mTextureCoords[0][v].y);
                uv->point.setValues(0, int(t.size()), t.data());
                s->addChild(uv);
            }
            SoCoordinate3* points = new SoCoordinate3;
            // All vertices are handed over, even those used by skipped points and lines, so that
            // the face indices stay right.
            points->point.setValues(0, int(mesh->mNumVertices),
                                    reinterpret_cast<const float(*)[3]>(mesh->mVertices));
            s->addChild(points);
            SoNormal* normals = nullptr;
            if (mesh->mNormals != nullptr) {
                // Vertices of points and lines get no normal from the generator
                // (not a number), and a file's own may be broken: those light as up.
                std::vector<SbVec3f> n(mesh->mNumVertices);
                for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
                    const aiVector3D& k = mesh->mNormals[v];
                    n[v] = finite(k) ? SbVec3f(k.x, k.y, k.z) : SbVec3f(0.0f, 1.0f, 0.0f);
                }
                normals = new SoNormal;
                normals->vector.setValues(0, int(n.size()), n.data());
                s->addChild(normals);
                SoNormalBinding* binding = new SoNormalBinding;
                binding->value = SoNormalBinding::PER_VERTEX_INDEXED;
                s->addChild(binding);
            }
            // The shape comes last because Coin draws it with the state the children before it
            // have set.
            SoIndexedFaceSet* faces = new SoIndexedFaceSet;
            faces->coordIndex.setValues(0, int(index.size()), index.data());
            s->addChild(faces);
            meshes.push_back(s);
            if (mesh->mNumBones > 0 && mesh->mBones != nullptr) addSkin(mesh, i, points, normals);
        }
    }

    // Bones whose weights are in range; the nodes they follow are found once the nodes are built.
    void addSkin(const aiMesh* mesh, unsigned meshIndex, SoCoordinate3* points, SoNormal* normals)
    {
        Skin skin;
        skin.mesh = meshIndex;
        skin.points = points;
        skin.normals = normals;
        // Copied because the vertices in the Coin node are overwritten at every tick, and the
        // scene is gone once arModelRead returns.
        skin.restPoints.assign(mesh->mVertices, mesh->mVertices + mesh->mNumVertices);
        if (mesh->mNormals != nullptr)
            skin.restNormals.assign(mesh->mNormals, mesh->mNormals + mesh->mNumVertices);
        // The same replacement as in buildMeshes, so a vertex has the same normal before and after
        // the first tick.
        for (aiVector3D& n : skin.restNormals) {
            if (!finite(n)) n = aiVector3D(0.0f, 1.0f, 0.0f);
        }
        for (unsigned b = 0; b < mesh->mNumBones; ++b) {
            const aiBone* bone = mesh->mBones[b];
            if (bone == nullptr || !finite(bone->mOffsetMatrix)) continue;
            Skin::Bone kept{-1, bone->mOffsetMatrix, {}};
            for (unsigned w = 0; w < bone->mNumWeights && bone->mWeights != nullptr; ++w) {
                const aiVertexWeight& weight = bone->mWeights[w];
                // A weight dropped here reduces the vertex's sum, which bend divides by, so the
                // remaining joints take over its share.
                if (weight.mVertexId < mesh->mNumVertices && std::isfinite(weight.mWeight) &&
                    weight.mWeight > 0.0f)
                    kept.weights.push_back(weight);
            }
            // The node is looked up by name later; keep the name in the order of the bones.
            boneNames.push_back(bone->mName.C_Str());
            // A place in boneNames for now, not a joint: the names of all skins share that one
            // list.
            kept.node = int(boneNames.size()) - 1;
            skin.bones.push_back(std::move(kept));
        }
        // Kept even if no bone was usable; bend then leaves each vertex at its rest position.
        skins.push_back(std::move(skin));
    }
    std::vector<std::string> boneNames;

    SoSeparator* buildNode(const aiNode* node, int parent = -1)
    {
        SoSeparator* s = new SoSeparator;
        SoMatrixTransform* transform = new SoMatrixTransform;
        transform->matrix.setValue(toSb(node->mTransformation));
        // The first child, so that it moves the meshes and child nodes added after it. The
        // separator confines it to this branch.
        s->addChild(transform);
        // Taken before the children are built, which gives a parent a lower index than its
        // descendants; Animation::show depends on that order.
        const int index = int(nodes.size());
        nodes.push_back(
            Joint{parent, transform, node->mTransformation, node->mTransformation, aiMatrix4x4()});
        // emplace does not replace an existing entry, so of several nodes with the same name the
        // first is the one animated.
        nodeByName.emplace(node->mName.C_Str(), index);
        // Fills the list with -1 in the first call and changes nothing in later ones.
        meshNode.resize(scene->mNumMeshes, -1);
        for (unsigned i = 0; i < node->mNumMeshes; ++i) {
            if (meshNode[node->mMeshes[i]] < 0) meshNode[node->mMeshes[i]] = index;
            // Nodes that name the same mesh share one separator, so a skinned mesh has the same
            // bent shape wherever it is drawn.
            if (SoSeparator* mesh = meshes[node->mMeshes[i]]) s->addChild(mesh);
        }
        for (unsigned i = 0; i < node->mNumChildren; ++i)
            s->addChild(buildNode(node->mChildren[i], index));
        return s;
    }

    // The first animation that moves a node of the model; null when none does.
    std::unique_ptr<Animation> buildAnimation()
    {
        for (unsigned a = 0; a < scene->mNumAnimations; ++a) {
            const aiAnimation* source = scene->mAnimations[a];
            std::unique_ptr<Animation> animation(new Animation);
            // 25 ticks a second is assumed when the file gives no rate.
            animation->ticksPerSecond =
                source->mTicksPerSecond > 0.0 ? source->mTicksPerSecond : 25.0;
            double lastKey = 0.0;
            for (unsigned c = 0; c < source->mNumChannels; ++c) {
                const aiNodeAnim* keys = source->mChannels[c];
                const auto target = nodeByName.find(keys->mNodeName.C_Str());
                if (target == nodeByName.end()) continue;
                Channel channel{target->second, {}, {}, {}, {}, {}, {}};
                // Supplies the values for tracks without keys. The same call order of scale,
                // rotation, position is used when show rebuilds the matrix.
                nodes[size_t(target->second)].rest.Decompose(
                    channel.restScale, channel.restRotation, channel.restPosition);
                bool usable = true;
                auto take = [&](auto* from, unsigned count, auto& to) {
                    for (unsigned k = 0; k < count && from != nullptr; ++k) {
                        if (!std::isfinite(from[k].mTime) || !finite(from[k].mValue))
                            usable = false;
                        to.push_back(from[k]);
                    }
                    // locate searches by halves and needs the keys in order. The stable sort
                    // leaves keys of equal time in the order of the file.
                    std::stable_sort(to.begin(), to.end(), [](const auto& x, const auto& y) {
                        return x.mTime < y.mTime;
                    });
                    // The latest time over all tracks, used as the length of the cycle when the
                    // animation states none.
                    if (!to.empty()) lastKey = std::max(lastKey, to.back().mTime);
                };
                take(keys->mPositionKeys, keys->mNumPositionKeys, channel.positions);
                take(keys->mRotationKeys, keys->mNumRotationKeys, channel.rotations);
                take(keys->mScalingKeys, keys->mNumScalingKeys, channel.scales);
                if (!usable) {
                    why = "the animation of node \"" + std::string(keys->mNodeName.C_Str()) +
                          "\" has a key that is not finite";
                    // Null is also returned when nothing is animated; the text in why tells the
                    // caller which of the two it is.
                    return nullptr;
                }
                animation->channels.push_back(std::move(channel));
            }
            // None of its channels names a node of this model, so the next animation is tried.
            if (animation->channels.empty()) continue;
            animation->durationTicks = std::isfinite(source->mDuration) && source->mDuration > 0.0
                                           ? source->mDuration
                                           : lastKey;
            // A copy, so buildNode must have finished the whole tree before this runs.
            animation->nodes = nodes;
            for (Skin& skin : skins) {
                // Where several nodes draw the mesh, it is bent to fit the first of them.
                skin.node = skin.mesh < meshNode.size() ? meshNode[skin.mesh] : -1;
                if (skin.node < 0) continue;  // a mesh no node draws
                std::vector<Skin::Bone> found;
                for (Skin::Bone& bone : skin.bones) {
                    const auto joint = nodeByName.find(boneNames[size_t(bone.node)]);
                    if (joint == nodeByName.end()) continue;
                    // From here on the number is an index into the nodes. Bones that match no node
                    // are left out, and bend's division makes up for their weights.
                    bone.node = joint->second;
                    found.push_back(std::move(bone));
                }
                skin.bones = std::move(found);
                // Moves the skin out of the builder; the function returns after this loop, so the
                // emptied entries are not used again.
                animation->skins.push_back(std::move(skin));
            }
            return animation;
        }
        return nullptr;
    }
};

// A light of the model's own, switched like a world's lights: models carry
// none that would light them on the marker. From above and in front (y up).
SoNode* modelLight()
{
    SoNode* node = static_cast<SoNode*>(SoVRMLDirectionalLight::getClassTypeId().createInstance());
    // Without the expected light type the model is shown without a light of its own.
    if (node == nullptr || !node->isOfType(SoVRMLDirectionalLight::getClassTypeId()))
        return nullptr;
    SoVRMLDirectionalLight* light = static_cast<SoVRMLDirectionalLight*>(node);
    // The way the light travels: down, away from the viewer and a little to the left.
    light->direction.setValue(SbVec3f(-0.3f, -1.0f, -0.6f));
    light->intensity = 0.9f;
    light->ambientIntensity = 0.5f;
    return light;
}

// Only the four formats' readers stay: the importer would otherwise hand a
// file to whichever of its dozens of readers recognises the content, whatever
// the file's name (glTF 1.0 included, whose reader loses memory).
void keepOnlyOurReaders(Assimp::Importer& importer)
{
    static const char* const kept[] = {"Wavefront Object Importer",
                                       "Stanford Polygon Library (PLY) Importer",
                                       "Stereolithography (STL) Importer", "glTF2 Importer"};
    // Counts down because removing a reader shifts the ones behind it; counting up would skip its
    // neighbour.
    for (size_t i = importer.GetImporterCount(); i-- > 0;) {
        const aiImporterDesc* info = importer.GetImporterInfo(i);
        const bool keep =
            info != nullptr && std::any_of(std::begin(kept), std::end(kept), [&](const char* name) {
                // The whole name has to match, so a reader described in other words is removed,
                // and its format can then no longer be read.
                return std::strcmp(info->mName, name) == 0;
            });
        if (keep) continue;
        Assimp::BaseImporter* reader = importer.GetImporter(i);
        // Unregistering hands the reader back to us.
        if (reader != nullptr && importer.UnregisterLoader(reader) == AI_SUCCESS) delete reader;
    }
}

std::string lowerExtension(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    // A dot before the last slash belongs to a folder: "/a.b/cup" has no extension, while
    // "/a.b/Cup.GLB" gives "glb".
    if (dot == nullptr || (slash != nullptr && dot < slash)) return "";
    std::string e(dot + 1);
    // The cast matters for bytes above 127: tolower is undefined for negative values, which a
    // signed char would pass.
    for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

}  // namespace

bool arModelIsModelPath(const char* path)
{
    if (path == nullptr) return false;
    // Judged by the name alone; the file need not exist.
    const std::string e = lowerExtension(path);
    return e == "gltf" || e == "glb" || e == "obj" || e == "stl" || e == "ply";
}

SoSeparator* arModelRead(const char* path, FILE* err)
{
    // The type is bad until it has been registered, so the first model read registers it and later
    // ones skip this.
    if (QuorvixModel::getClassTypeId().isBad()) QuorvixModel::initClass();
    auto refuse = [&](const std::string& why) -> SoSeparator* {
        std::fprintf(err, "The model \"%s\" cannot be read: %s.\n", path, why.c_str());
        std::fflush(err);
        return nullptr;
    };
    // Returns without a message, since refuse would print the null path.
    if (path == nullptr) return nullptr;
    if (!arModelIsModelPath(path)) return refuse("it is not a glTF, OBJ, STL or PLY file");

    // Owns the scene as well as the file system, and destroys both when this function returns.
    Assimp::Importer importer;
    keepOnlyOurReaders(importer);
    BoundedFiles* files = new BoundedFiles;
    importer.SetIOHandler(files);  // the importer owns it
    struct stat st;
    if (::stat(path, &st) != 0) return refuse("the file cannot be opened");
    if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
    if (st.st_size > kMaxFileBytes)
        return refuse("it is larger than " + std::to_string(kMaxFileBytes >> 20) + " MB");

    std::string why;
    // Runs before the importer sees the file, because the PLY reader acts on the header as soon as
    // it reads it.
    if (lowerExtension(path) == "ply" && !plyHeaderSound(path, st.st_size, why)) return refuse(why);

    // Keeps assimp from making up a mesh for a file with nothing but a skeleton, so such a file is
    // refused below as holding no mesh.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, true);
    // Neither aiProcess_SortByPType nor aiProcess_Triangulate: both crash on some
    // PLY files (found by fuzzing). Points and lines are skipped while building,
    // and Coin splits polygons.
    const aiScene* scene =
        importer.ReadFile(path, aiProcess_ValidateDataStructure | aiProcess_GenSmoothNormals);
    if (scene == nullptr) {
        why = importer.GetErrorString();
        // A file the size or type check turned away explains the failure better than the
        // importer's message about it.
        if (!files->problem.empty()) why = files->problem;
        if (why == "std::bad_alloc") why = "it declares more data than memory can hold";
        if (why.compare(0, 26, "No suitable reader found f") == 0)
            why = "its content is not glTF 2.0, OBJ, STL or PLY (glTF 1.0 is not read)";
        // refuse adds its own full stop, so the importer's closing punctuation is removed.
        while (!why.empty() && (why.back() == '\n' || why.back() == '.' || why.back() == ' '))
            why.pop_back();
        return refuse(why.empty() ? "the importer gives no reason" : why);
    }
    if (scene->mRootNode == nullptr || scene->mNumMeshes == 0 ||
        (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE))
        return refuse("it holds no mesh");
    // Has to come before the builder, which uses mesh, material and vertex numbers without testing
    // them.
    std::set<const aiNode*> seen;
    if (!checkNodes(scene, scene->mRootNode, 0, seen, why) || !checkMeshes(scene, why))
        return refuse(why);

    const size_t slash = std::string(path).rfind('/');
    Builder b;
    b.scene = scene;
    // Keeps the slash, so a texture name can be appended directly: "models/cup.obj" gives
    // "models/", and "cup.obj" gives an empty folder, that is, the working directory.
    b.folder = slash == std::string::npos ? "" : std::string(path, slash + 1);
    b.files = files;
    b.err = err;
    b.path = path;
    if (!b.buildLooks()) return refuse(b.why);
    b.buildMeshes();

    QuorvixModel* model = new QuorvixModel;
    // This reference passes to the caller on success, who has to unref the model in the end.
    model->ref();
    // Added before the geometry, as a Coin light affects what comes after it; the model's
    // separator keeps it off the rest of the scene.
    if (SoNode* light = modelLight()) model->addChild(light);
    model->addChild(b.buildNode(scene->mRootNode));
    std::unique_ptr<Animation> animation = b.buildAnimation();
    if (!b.why.empty()) {
        // Drops the one reference, which destroys the top node and releases its part of the graph;
        // the builder releases its own on return.
        model->unref();
        return refuse(b.why);
    }
    if (animation) model->play(std::move(animation));
    // A model with nothing to draw is still returned; the message tells the user why nothing
    // appears.
    if (std::all_of(b.meshes.begin(), b.meshes.end(),
                    [](const SoSeparator* m) { return m == nullptr; })) {
        std::fprintf(err, "The model \"%s\" holds only points and lines, which are not drawn.\n",
                     path);
        std::fflush(err);
    }
    return model;
}
