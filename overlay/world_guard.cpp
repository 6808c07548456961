#include "overlay/world_guard.h"

#include "overlay/picture_header.h"

#include <Inventor/SbString.h>
#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/VRMLnodes/SoVRMLGroup.h>
#include <Inventor/VRMLnodes/SoVRMLImageTexture.h>
#include <Inventor/VRMLnodes/SoVRMLInline.h>
#include <Inventor/lists/SbStringList.h>
#include <Inventor/misc/SoProto.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct WorldBeingRead {
    std::string path;  // canonical where possible
    int nesting;       // deepest nesting of its own text
};

std::vector<WorldBeingRead> reading;  // outermost world first
FILE* messages = stderr;
bool textureJustRefused = false;  // the engine's own complaint that follows is dropped
int protoRefusals = 0;            // during this read: the engine's complaints about them are dropped
int refusals = 0;                 // reported during the read of the outermost world

std::string canonical(const char* path)
{
    char* real = realpath(path, nullptr);
    if (real == nullptr) return path;
    std::string result = real;
    std::free(real);
    return result;
}

int nestingUsed()
{
    int used = 0;
    for (const WorldBeingRead& w : reading) used += w.nesting;
    return used;
}

// Line of the reader's current position, from its location text.
int inputLine(const SoInput* in)
{
    SbString where;
    in->getLocationString(where);
    const char* text = std::strstr(where.getString(), "line ");
    int line = 0;
    if (text == nullptr || std::sscanf(text, "line %d", &line) != 1) return 0;
    return line;
}

const char* inputFile(const SoInput* in)
{
    const char* name = in->getCurFileName();
    return name != nullptr ? name : "";
}

SbBool qualifyTexture(const SbString& url, void*, SoVRMLImageTexture*)
{
    const SbString path = SoInput::searchForFile(url, SoInput::getDirectories(), SbStringList());
    if (path.getLength() == 0) return TRUE;  // the engine says it is missing
    uint32_t width = 0, height = 0;
    if (arVrmlPictureSize(path.getString(), &width, &height) < 0) return TRUE;
    if (width <= AR_VRML_MAX_TEXTURE_SIDE && height <= AR_VRML_MAX_TEXTURE_SIDE) return TRUE;
    std::fprintf(messages, "The texture \"%s\" is refused: %ux%u pixels, the limit is %d pixels a side.\n",
                 path.getString(), width, height, AR_VRML_MAX_TEXTURE_SIDE);
    std::fflush(messages);
    textureJustRefused = true;
    ++refusals;
    return FALSE;
}

// Why a world named from inside another may not be read ("" when it may),
// and its nesting depth.
std::string includeRefusal(const std::string& path, int* depth)
{
    for (const WorldBeingRead& w : reading)
        if (w.path == path) return "it includes a world that is being read (a world cannot include itself)";
    if (static_cast<int>(reading.size()) > AR_VRML_MAX_INLINE_DEPTH)
        return "worlds include each other deeper than " + std::to_string(AR_VRML_MAX_INLINE_DEPTH) + " levels";
    const int limit = AR_VRML_MAX_NESTING - nestingUsed();
    int line = 0;
    *depth = arVrmlNestingDepth(path.c_str(), limit, &line);
    if (*depth < 0) return "it is not a readable plain file";
    if (*depth > limit)
        return "line " + std::to_string(line) + " of it nests deeper than " + std::to_string(AR_VRML_MAX_NESTING) +
               " levels together with the worlds that include it";
    return "";
}

// The prototype an EXTERNPROTO names ("file#Name"), read under the same
// guard as an Inline; the engine's own fetch would follow a file naming
// itself without end.
SoProto* fetchExternProto(SoInput* in, const SbString* urls, const int urlCount, void*)
{
    for (int i = 0; i < urlCount; ++i) {
        const std::string url = urls[i].getString();
        const size_t hash = url.find('#');
        const std::string file = url.substr(0, hash);
        const std::string name = hash == std::string::npos ? "" : url.substr(hash + 1);
        if (file.empty()) continue;
        const SbString found = SoInput::searchForFile(SbString(file.c_str()), SoInput::getDirectories(), SbStringList());
        if (found.getLength() == 0) continue;
        const std::string path = canonical(found.getString());
        int depth = 0;
        const std::string why = includeRefusal(path, &depth);
        if (!why.empty()) {
            std::fprintf(messages, "The world \"%s\", line %d: EXTERNPROTO \"%s\" is refused: %s.\n", inputFile(in),
                         inputLine(in), url.c_str(), why.c_str());
            std::fflush(messages);
            ++protoRefusals;
            ++refusals;
            return nullptr;
        }
        SoInput input;
        if (!input.openFile(path.c_str(), TRUE)) continue;
        reading.push_back({path, depth});
        SoVRMLGroup* world = SoDB::readAllVRML(&input);
        reading.pop_back();
        if (world == nullptr) continue;
        world->ref();
        SoProto* proto = name.empty() ? nullptr : input.findProto(SbName(name.c_str()));
        if (proto == nullptr && !name.empty()) proto = SoProto::findProto(SbName(name.c_str()));
        if (proto != nullptr) proto->ref();
        world->unref();
        if (proto != nullptr) {
            proto->unrefNoDelete();  // the engine takes its own reference
            return proto;
        }
    }
    return nullptr;
}

// Reads the world an Inline names under the guard, and gives it to the node.
void readInlineWorld(SoVRMLInline* node, SoInput* in)
{
    if (node->url.getNum() < 1 || node->url[0].getLength() == 0) return;
    const char* name = node->url[0].getString();
    auto refuse = [&](const std::string& why) {
        std::fprintf(messages, "The world \"%s\", line %d: Inline \"%s\" is refused: %s.\n", inputFile(in),
                     inputLine(in), name, why.c_str());
        std::fflush(messages);
        ++refusals;
        // With data of its own, the node never tries to fetch the URL itself.
        node->setChildData(new SoVRMLGroup);
    };
    const SbString found = SoInput::searchForFile(node->url[0], SoInput::getDirectories(), SbStringList());
    if (found.getLength() == 0) return refuse("no such file");
    const std::string path = canonical(found.getString());
    int depth = 0;
    const std::string why = includeRefusal(path, &depth);
    if (!why.empty()) return refuse(why);

    SoInput input;
    if (!input.openFile(path.c_str(), TRUE)) return refuse("cannot be opened");
    reading.push_back({path, depth});
    SoVRMLGroup* world = SoDB::readAllVRML(&input);
    reading.pop_back();
    if (world == nullptr) return refuse("cannot be read");
    // Scripts inside find their code files beside the file actually read.
    node->setFullURLName(SbString(path.c_str()));
    node->setChildData(world);
}

}  // namespace

// Inline whose URL is read by the guard instead of by the engine.
class QuorvixInline : public SoVRMLInline {
    SO_NODE_HEADER(QuorvixInline);
public:
    static void initClass() { SO_NODE_INIT_CLASS(QuorvixInline, SoVRMLInline, "VRMLInline"); }
    QuorvixInline() { SO_NODE_CONSTRUCTOR(QuorvixInline); }
protected:
    ~QuorvixInline() override {}
    SbBool readInstance(SoInput* in, unsigned short flags) override
    {
        // Setting the url field makes the engine read the world at once, on
        // its own: keep that quiet while the fields are read.
        const SbBool notify = url.enableNotify(FALSE);
        const SbBool ok = SoNode::readInstance(in, flags);
        url.enableNotify(notify);
        if (ok) readInlineWorld(this, in);
        return ok;
    }
};
SO_NODE_SOURCE(QuorvixInline);

static void* createInline() { return new QuorvixInline; }

void arVrmlGuardInstall(void)
{
    QuorvixInline::initClass();
    SoType::overrideType(SoVRMLInline::getClassTypeId(), createInline);
    SoVRMLImageTexture::setPrequalifyFileCallBack(qualifyTexture, nullptr);
    SoProto::setFetchExternProtoCallback(fetchExternProto, nullptr);
}

int arVrmlGuardEchoOfRefusal(const char* engineMessage)
{
    if (engineMessage == nullptr) return 0;
    if (protoRefusals > 0 && std::strstr(engineMessage, "EXTERNPROTO") != nullptr) return 1;
    if (!textureJustRefused) return 0;
    textureJustRefused = false;
    return std::strstr(engineMessage, "Could not read texture file") != nullptr;
}

int arVrmlGuardBegin(const char* path, FILE* err)
{
    messages = err != nullptr ? err : stderr;
    const int limit = AR_VRML_MAX_NESTING - nestingUsed();
    int line = 0;
    const int depth = arVrmlNestingDepth(path, limit, &line);
    if (depth < 0) {
        std::fprintf(messages, "The world \"%s\" is refused: it is not a readable plain file.\n", path);
        std::fflush(messages);
        return -1;
    }
    if (depth > limit) {
        std::fprintf(messages, "The world \"%s\" is refused: line %d nests deeper than %d levels.\n", path, line,
                     AR_VRML_MAX_NESTING);
        std::fflush(messages);
        return -1;
    }
    if (reading.empty()) refusals = protoRefusals = 0;
    reading.push_back({canonical(path), depth < 0 ? 0 : depth});
    return 0;
}

int arVrmlGuardEnd(void)
{
    if (!reading.empty()) reading.pop_back();
    const int reported = refusals;
    if (reading.empty()) refusals = protoRefusals = 0;
    return reported;
}

int arVrmlNestingDepth(const char* path, int limit, int* line)
{
    // Devices and pipes never end (a world naming /dev/zero would hang the reader).
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    gzFile file = gzopen(path, "rb");
    if (file == nullptr) return -1;
    enum { Text, String, StringEscape, Comment } state = Text;
    int depth = 0, deepest = 0, lineNumber = 1;
    unsigned char buffer[65536];
    int got;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0) {
        for (int i = 0; i < got; ++i) {
            const unsigned char c = buffer[i];
            if (c == '\n') ++lineNumber;
            switch (state) {
            case String: state = c == '\\' ? StringEscape : c == '"' ? Text : String; break;
            case StringEscape: state = String; break;
            case Comment: if (c == '\n' || c == '\r') state = Text; break;
            case Text:
                if (c == '"') state = String;
                else if (c == '#') state = Comment;
                else if (c == '{' || c == '[') {
                    if (++depth > deepest) deepest = depth;
                    if (deepest > limit) {
                        gzclose(file);
                        if (line != nullptr) *line = lineNumber;
                        return deepest;
                    }
                } else if ((c == '}' || c == ']') && depth > 0) {
                    --depth;
                }
                break;
            }
        }
    }
    const bool failed = got < 0;
    gzclose(file);
    return failed ? -1 : deepest;
}
