#include "overlay/world_guard.h"

#include "overlay/file_check.h"
#include "overlay/picture_header.h"

#include <Inventor/SbString.h>
#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/VRMLnodes/SoVRMLGroup.h>
#include <Inventor/VRMLnodes/SoVRMLImageTexture.h>
#include <Inventor/VRMLnodes/SoVRMLInline.h>
#include <Inventor/VRMLnodes/SoVRMLScript.h>
#include <Inventor/fields/SoMFNode.h>
#include <Inventor/fields/SoSFNode.h>
#include <Inventor/lists/SbStringList.h>
#include <Inventor/lists/SoFieldList.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/misc/SoProto.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct WorldBeingRead {
    std::string path;  // canonical where possible
    int nesting;       // deepest nesting of its own text
    std::string shown = "";  // the name messages give it, when read from text
};

std::vector<WorldBeingRead> reading;  // outermost world first
FILE* messages = stderr;
bool textureJustRefused = false;  // the engine's own complaint that follows is dropped
int protoRefusals = 0;            // during this read: the engine's complaints about them are dropped
int refusals = 0;                 // reported during the read of the outermost world
// What the outermost world and everything it includes cost so far.
struct LoadBudget {
    long long bytes = 0;
    long long nodes = 0;
    int includes = 0;
    bool said = false;  // a budget refusal was reported: later ones of this read are not
} spent;

// Whether a refusal is worth a message: past a budget, every further include
// would repeat the first.
bool worthSaying(const std::string& why)
{
    const bool budget = why.compare(0, 26, "the world already includes") == 0 ||
                        why.compare(0, 27, "the worlds included togethe") == 0;
    if (!budget) return true;
    if (spent.said) return false;
    spent.said = true;
    return true;
}
bool lenient = false;             // read worlds as the common browsers do
std::string outerText;            // the outermost world's text, when the guard dropped some of it
std::string outerFolder;          // its folder, added to the search list while it is read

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
    // A world the guard rewrote is read from memory.
    if (!reading.empty() && !reading.back().shown.empty()) return reading.back().shown.c_str();
    const char* name = in->getCurFileName();
    return name != nullptr ? name : "";
}

SbBool qualifyTexture(const SbString& url, void*, SoVRMLImageTexture*)
{
    const std::string found = arVrmlFindFile(url.getString());
    if (found.empty()) return TRUE;  // the engine says it is missing
    const SbString path(found.c_str());
    // The engine would open a pipe and wait on it, or read a device without end.
    const std::string notPlain = arVrmlPlainFileRefusal(path.getString());
    if (!notPlain.empty()) {
        std::fprintf(messages, "The texture \"%s\" is refused: %s.\n", path.getString(), notPlain.c_str());
        std::fflush(messages);
        textureJustRefused = true;
        ++refusals;
        return FALSE;
    }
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

// What one pass over a world's text finds.
struct WorldScan {
    int deepLine = 0;   // where the nesting first passed the limit
    int faultLine = 0;  // where the first text stands that the engine would fail on (0: none)
    std::string fault;  // what stands there, said after "line N"
    long long bytes = 0;  // text read (after gzip)
    long long nodes = 0;  // nodes, with the copies PROTO instances make
    std::string firstProto;  // the first PROTO the text defines at its top level
    // Repeated Script field declarations dropped when reading leniently: the
    // bytes [start, end) of the declaration (value included), its line and name.
    struct Drop {
        size_t start, end;
        int line;
        std::string name;
    };
    std::vector<Drop> drops;
};

// Open Inventor nodes the engine also reads in a world, which open files of
// their own outside these checks (with and without the engine's prefix).
bool readsFiles(const std::string& type)
{
    static const std::set<std::string> names = {
        "File", "Texture2", "Texture3", "TextureCubeMap", "BumpMap", "Image", "VertexShader",
        "FragmentShader", "GeometryShader", "ShaderObject", "WWWInline", "SceneTexture2"};
    return names.count(type.compare(0, 2, "So") == 0 ? type.substr(2) : type) != 0;
}

// A node type the engine knows from Open Inventor rather than from VRML97
// (Separator, Coordinate3, SoIndexedFaceSet ...): read in a world it skips
// the checks VRML97 shapes get. Names the engine does not know are left to it.
bool inventorNode(const std::string& type)
{
    static const std::set<std::string> vrml97 = {
        "Anchor", "Appearance", "AudioClip", "Background", "Billboard", "Box", "Collision", "Color",
        "ColorInterpolator", "Cone", "Coordinate", "CoordinateInterpolator", "Cylinder", "CylinderSensor",
        "DirectionalLight", "ElevationGrid", "Extrusion", "Fog", "FontStyle", "Group", "ImageTexture",
        "IndexedFaceSet", "IndexedLineSet", "Inline", "LOD", "Material", "MovieTexture", "NavigationInfo", "Normal",
        "NormalInterpolator", "OrientationInterpolator", "PixelTexture", "PlaneSensor", "PointLight", "PointSet",
        "PositionInterpolator", "ProximitySensor", "ScalarInterpolator", "Script", "Shape", "Sound", "Sphere",
        "SphereSensor", "SpotLight", "Switch", "Text", "TextureCoordinate", "TextureTransform", "TimeSensor",
        "TouchSensor", "Transform", "Viewpoint", "VisibilitySensor", "WorldInfo"};
    std::string name = type.compare(0, 2, "So") == 0 ? type.substr(2) : type;
    if (name.compare(0, 4, "VRML") == 0) name = name.substr(4);
    if (vrml97.count(name) != 0) return false;
    return !SoType::fromName(SbName(type.c_str())).isBad();
}

// One pass over a world's text, fed in pieces: the deepest nesting of braces
// and brackets (stopping at limit + 1), and the first text on which the engine
// loses memory or the stack:
//  - a field name a Script declares twice (its own url, directOutput and
//    mustEvaluate count as declared): the engine keeps the first and never
//    frees the second;
//  - a word starting with "=", which the engine takes for a field connection
//    (not VRML97) and whose node it never frees when the connection cannot be
//    read; a DEF or USE name may start so;
//  - a node used inside itself (DEF A Group { children USE A }), which the
//    engine accepts and then walks without end; a Script may name a node it
//    stands in, as the engine never walks a Script's fields;
//  - a PROTO used inside its own definition, or one whose body holds no node
//    (only other PROTOs), which the engine would copy without end when it
//    makes an instance;
//  - an Open Inventor node (the engine also knows those), above all those
//    that read files (File, Texture2, shaders ...);
//  - more than AR_VRML_MAX_NODES nodes, PROTO copies counted, or more than
//    AR_VRML_MAX_WORLD_BYTES of text.
class WorldScanner {
public:
    WorldScanner(int limit, WorldScan* scan) : limit_(limit), scan_(scan) {}

    // False once the nesting passed the limit (the scan is then over).
    bool feed(const unsigned char* text, size_t size)
    {
        scan_->bytes += static_cast<long long>(size);
        if (scan_->bytes > AR_VRML_MAX_WORLD_BYTES) {
            fault("passes " + std::to_string(AR_VRML_MAX_WORLD_BYTES >> 20) + " MB of text");
            return false;
        }
        for (size_t i = 0; i < size; ++i, ++at_) {
            const unsigned char c = text[i];
            switch (state_) {
            case String:
                state_ = c == '\\' ? StringEscape : c == '"' ? Text : String;
                if (state_ == Text) lastTokenEnd_ = at_ + 1;
                break;
            case StringEscape: state_ = String; break;
            case Comment: if (c == '\n' || c == '\r') state_ = Text; break;
            case Text:
                if (c == '"' || c == '#' || c == '{' || c == '[' || c == '}' || c == ']' || c == ' ' ||
                    c == '\t' || c == '\n' || c == '\r' || c == ',') {
                    if (!word_.empty()) endToken();
                    if (c == '"') {
                        state_ = String;
                        emptyKind_ = StringToken;
                        endToken();
                    } else if (c == '#') {
                        state_ = Comment;
                    } else if (c == '{' || c == '[') {
                        if (!openNode(c == '{')) return false;
                    } else if (c == '}' || c == ']') {
                        emptyKind_ = CloseToken;
                        endToken();
                        closeNode();
                    }
                } else {
                    if (word_.empty()) wordStart_ = at_;
                    word_ += static_cast<char>(c);
                }
                break;
            }
            if (c == '\n') ++line_;
        }
        return true;
    }
    int deepest() const { return deepest_; }

    // The input ended: a dropped declaration still open runs to its end.
    void finish()
    {
        if (finishPending_) scan_->drops.back().end = lastTokenEnd_;
        if (skip_.active) scan_->drops.back().end = at_;
        finishPending_ = skip_.active = false;
    }

private:
    enum TokenKind { WordToken, StringToken, OpenToken, CloseToken };
    // An open brace or bracket; a Script's braces also collect the names of
    // its fields as they are declared ("eventIn SFFloat x", and so on).
    struct Open {
        bool script = false;
        int scriptsBelow = 0;  // Script bodies open here and outside it
        std::string def;       // the name a DEF gave this node ("" for none)
        std::string protoInterface;  // the PROTO whose interface this is ("" for none)
        std::string protoBody;       // the PROTO whose body this is ("" for none)
        bool holdsNode = false;      // a PROTO body: a node has begun in it
        int declared = 0;      // words of the current declaration seen: 0 .. 2
        std::set<std::string> names;
    };

    void fault(const std::string& what)
    {
        if (scan_->faultLine != 0) return;
        scan_->faultLine = line_;
        scan_->fault = what;
    }

    // A token ends: a word (empty for a string or a bracket).
    void endToken()
    {
        const bool isWord = !word_.empty();
        const TokenKind kind = isWord ? WordToken : emptyKind_;
        emptyKind_ = WordToken;
        if (finishPending_) {
            scan_->drops.back().end = lastTokenEnd_;
            finishPending_ = false;
        }
        if (isWord) lastTokenEnd_ = at_;
        const bool named = !nameNext_.empty() && isWord;
        if (named && nameNext_ == "DEF") {
            defPending_ = word_;
            wordsSinceDef_ = 0;
        } else if (++wordsSinceDef_ > 1 || !isWord) {
            defPending_.clear();  // a node's type comes one word after its name
        }
        if (named && nameNext_ == "PROTO") {
            protoPending_ = word_;
            if (open_.empty() && scan_->firstProto.empty()) scan_->firstProto = word_;
        }
        if (named && (nameNext_ == "PROTO" || nameNext_ == "EXTERNPROTO")) protoNames_.insert(word_);
        if (!named) protoBodyNext_.clear();  // the body follows the interface's ']' at once
        if (named && nameNext_ == "USE") {
            const auto used = openDefs_.find(word_);
            if (used != openDefs_.end()) {
                const Open& node = open_[used->second];
                if (open_.back().scriptsBelow - node.scriptsBelow + (node.script ? 1 : 0) == 0)
                    fault("uses the node \"" + word_ + "\" inside itself");
            }
        }
        if (isWord && !named && word_[0] == '=') fault("connects a field with \"=\", which VRML97 does not have");
        if (skip_.active) {
            skipValue(kind);
        } else if (!open_.empty() && open_.back().script) {
            Open& body = open_.back();
            if (!isWord || named) {
                body.declared = 0;
            } else if (body.declared == 0) {
                const bool value = word_ == "field" || word_ == "exposedField";
                body.declared = value || word_ == "eventIn" || word_ == "eventOut" ? 1 : 0;
                declStart_ = wordStart_;
                declHasValue_ = value;
            } else if (body.declared == 1) {
                body.declared = 2;
                declType_ = word_;
            } else {
                body.declared = 0;
                if (!body.names.insert(word_).second) {
                    if (!lenient) {
                        fault("repeats the Script field name \"" + word_ + "\"");
                    } else {
                        // The engine would lose the repeat's memory: it never sees it.
                        scan_->drops.push_back({declStart_, at_, line_, word_});
                        if (declHasValue_) skip_ = Skip{true, Skip::Start, 0, {0, 0, 0}, 0};
                    }
                }
            }
        }
        scriptNamed_ = isWord && !named && word_ == "Script";
        nameNext_ = isWord && !named && (word_ == "DEF" || word_ == "USE" || word_ == "PROTO" || word_ == "EXTERNPROTO") ? word_ : "";
        lastWord_ = isWord ? word_ : "";
        word_.clear();
    }

    bool openNode(bool brace)
    {
        const bool script = brace && scriptNamed_;
        const std::string def = brace ? defPending_ : "";
        const std::string type = brace ? lastWord_ : "";
        const std::string protoBody = brace ? protoBodyNext_ : "";
        const std::string protoInterface = brace ? "" : protoPending_;
        emptyKind_ = OpenToken;
        endToken();
        Open entry;
        if (brace && protoBody.empty() && !open_.empty()) open_.back().holdsNode = true;
        entry.protoInterface = protoInterface;
        entry.protoBody = protoBody;
        if (!protoBody.empty()) ++openProtoBodies_[protoBody];
        protoPending_.clear();
        protoBodyNext_.clear();
        if (openProtoBodies_.count(type) != 0) fault("uses the PROTO \"" + type + "\" inside its own definition");
        if (brace && protoNames_.count(type) == 0 && readsFiles(type))
            fault("uses the Open Inventor node \"" + type + "\", which reads files of its own");
        else if (brace && protoBody.empty() && protoNames_.count(type) == 0 && inventorNode(type))
            fault("uses the Open Inventor node \"" + type + "\", which worlds may not use");
        if (brace && protoBody.empty()) {
            const auto copies = protoSizes_.find(type);
            long long& count = bodySizes_.empty() ? scan_->nodes : bodySizes_.back();
            count = std::min(count + 1 + (copies != protoSizes_.end() ? copies->second : 0), kNodesCounted);
            if (scan_->nodes > AR_VRML_MAX_NODES)
                fault("passes " + std::to_string(AR_VRML_MAX_NODES) + " nodes (PROTO copies counted)");
        }
        if (!protoBody.empty()) bodySizes_.push_back(0);
        entry.script = script;
        entry.scriptsBelow = (open_.empty() ? 0 : open_.back().scriptsBelow) + (script ? 1 : 0);
        if (script) entry.names = {"url", "directOutput", "mustEvaluate"};
        if (!def.empty()) {
            entry.def = def;
            openDefs_[def] = open_.size();
        }
        open_.push_back(std::move(entry));
        deepest_ = std::max(deepest_, static_cast<int>(open_.size()));
        if (deepest_ <= limit_) return true;
        scan_->deepLine = line_;
        return false;
    }

    void closeNode()
    {
        if (open_.empty()) return;
        lastTokenEnd_ = at_ + 1;
        if (skip_.active && skip_.phase == Skip::Bracket && open_.size() == skip_.level) {
            scan_->drops.back().end = at_ + 1;
            skip_.active = false;
        }
        // A later DEF of the name inside took it over.
        const auto def = openDefs_.find(open_.back().def);
        if (def != openDefs_.end() && def->second == open_.size() - 1) openDefs_.erase(def);
        const Open& closing = open_.back();
        if (!closing.protoInterface.empty()) protoBodyNext_ = closing.protoInterface;
        if (!closing.protoBody.empty() && !closing.holdsNode)
            fault("closes the PROTO \"" + closing.protoBody + "\" with no node in its body");
        if (!closing.protoBody.empty() && !bodySizes_.empty()) {
            protoSizes_[closing.protoBody] = bodySizes_.back();
            bodySizes_.pop_back();
        }
        const auto body = openProtoBodies_.find(closing.protoBody);
        if (body != openProtoBodies_.end() && --body->second == 0) openProtoBodies_.erase(body);
        open_.pop_back();
    }

    // Words a single value of a field type takes (0: a node).
    static int valueWords(const std::string& type)
    {
        const std::string single = type.size() > 2 && type[0] == 'M' ? "S" + type.substr(1) : type;
        if (single == "SFVec2f") return 2;
        if (single == "SFVec3f" || single == "SFColor") return 3;
        if (single == "SFRotation") return 4;
        if (single == "SFNode") return 0;
        return 1;
    }

    // One token of the value of a dropped field declaration: "IS name", a
    // bracketed list, NULL, USE name, a node with its body, or the words of
    // one value (an SFImage's count follows from its size).
    void skipValue(TokenKind kind)
    {
        auto done = [&] {  // after this token
            skip_.active = false;
            finishPending_ = true;
        };
        if (kind == CloseToken && skip_.phase != Skip::Bracket) {
            // The value ended early: the bracket closes what holds the declaration.
            skip_.active = false;
            scan_->drops.back().end = lastTokenEnd_;
            return;
        }
        switch (skip_.phase) {
        case Skip::Start:
            if (kind == OpenToken) {
                skip_.phase = Skip::Bracket;
                skip_.level = open_.size() + 1;
            } else if (kind == WordToken && word_ == "IS") {
                skip_.phase = Skip::Count;
                skip_.remaining = 1;
            } else if (valueWords(declType_) == 0) {
                if (kind != WordToken || word_ == "NULL") return done();
                skip_.phase = word_ == "USE" ? Skip::Count : Skip::NodeType;
                skip_.remaining = 1;
            } else if (declType_ == "SFImage") {
                skip_.phase = Skip::Image;
                skip_.image[0] = std::atol(word_.c_str());
                skip_.remaining = 1;
            } else {
                skip_.phase = Skip::Count;
                skip_.remaining = valueWords(declType_) - 1;
                if (skip_.remaining == 0) done();
            }
            break;
        case Skip::Image:
            if (kind == OpenToken) {
                skip_.active = false;  // the value ended early, before this bracket
                scan_->drops.back().end = lastTokenEnd_;
                break;
            }
            skip_.image[skip_.remaining++] = std::atol(word_.c_str());
            if (skip_.remaining < 3) break;
            skip_.phase = Skip::Count;
            // Sides are short integers to the engine; bounded, the product cannot overflow.
            skip_.remaining = std::clamp(skip_.image[0], 0L, 65535L) * std::clamp(skip_.image[1], 0L, 65535L);
            if (skip_.remaining == 0) done();
            break;
        case Skip::Count:
            if (kind == OpenToken) {
                skip_.active = false;  // the value ended early, before this bracket
                scan_->drops.back().end = lastTokenEnd_;
            } else if (--skip_.remaining <= 0) {
                done();
            }
            break;
        case Skip::NodeType:
            if (kind == OpenToken) {
                skip_.phase = Skip::Bracket;
                skip_.level = open_.size() + 1;
            } else if (kind != WordToken) {
                done();  // no node follows
            }
            break;
        case Skip::Bracket:
            break;
        }
    }

    const int limit_;
    WorldScan* const scan_;
    // Positions in the text, for the declarations dropped when reading leniently.
    size_t at_ = 0;            // of the character at hand
    size_t wordStart_ = 0;     // where the current word began
    size_t lastTokenEnd_ = 0;  // just past the last word, string or closing bracket
    size_t declStart_ = 0;     // where the current Script field declaration began
    bool declHasValue_ = false;
    std::string declType_;
    TokenKind emptyKind_ = WordToken;  // what a token without a word is
    bool finishPending_ = false;       // the last drop ends with the last token
    struct Skip {
        bool active;
        enum { Start, Count, NodeType, Bracket, Image } phase;
        long remaining;
        long image[3];
        size_t level;  // open_'s size while the value's bracket is open
    } skip_{false, Skip::Start, 0, {0, 0, 0}, 0};
    enum { Text, String, StringEscape, Comment } state_ = Text;
    int deepest_ = 0;
    int line_ = 1;
    std::vector<Open> open_;
    std::string word_;
    bool scriptNamed_ = false;  // the last token was the word Script
    std::string nameNext_;      // "DEF" or "USE" when the next word names a node
    std::string defPending_;    // a DEF name waiting for its node's brace
    int wordsSinceDef_ = 0;
    std::map<std::string, size_t> openDefs_;  // DEF name -> its node's place in open_, while open
    std::string lastWord_;                     // the last token, when a word
    std::string protoPending_;                 // a PROTO name waiting for its interface's '['
    std::string protoBodyNext_;                // a PROTO whose interface just closed: its body is next
    std::map<std::string, int> openProtoBodies_;  // PROTO name -> its bodies open
    std::set<std::string> protoNames_;            // PROTOs and EXTERNPROTOs declared
    std::map<std::string, long long> protoSizes_; // PROTO name -> nodes one instance copies
    std::vector<long long> bodySizes_;            // nodes in the PROTO bodies open, innermost last
    static constexpr long long kNodesCounted = 1LL << 40;  // counts stop here, far past any limit
};

// The scan of a world file (plain or gzip), or -1 when the file cannot be read
// or is no regular file.
int scanWorld(const char* path, int limit, WorldScan* scan)
{
    // Devices and pipes never end (a world naming /dev/zero would hang the reader).
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    gzFile file = gzopen(path, "rb");
    if (file == nullptr) return -1;
    WorldScanner scanner(limit, scan);
    unsigned char buffer[65536];
    int got;
    bool first = true;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0) {
        // The engine reads Open Inventor files too, whose nodes open files of their own.
        if (first && got >= 9 && std::memcmp(buffer, "#Inventor", 9) == 0) {
            scan->faultLine = 1;
            scan->fault = "is an Open Inventor file, not a VRML world";
            break;
        }
        if (first && got >= 10 && std::memcmp(buffer, "#VRML V1.0", 10) == 0) {
            scan->faultLine = 1;
            scan->fault = "is a VRML 1.0 file, which the engine reads as Open Inventor";
            break;
        }
        first = false;
        if (!scanner.feed(buffer, static_cast<size_t>(got))) break;
    }
    scanner.finish();
    gzclose(file);
    return got < 0 ? -1 : scanner.deepest();
}

// Why a scanned world is refused, or "" when it is not. One read from inside
// another says "of it" and counts the nesting of the worlds around it.
std::string scanRefusal(const WorldScan& scan, bool tooDeep, bool inner)
{
    const char* it = inner ? " of it " : " ";
    if (tooDeep)
        return "line " + std::to_string(scan.deepLine) + it + "nests deeper than " +
               std::to_string(AR_VRML_MAX_NESTING) + " levels" +
               (inner ? " together with the worlds that include it" : "");
    if (scan.faultLine > 0) return "line " + std::to_string(scan.faultLine) + it + scan.fault;
    return "";
}

// The text of a world file (plain or gzip) with the declarations the scan
// dropped blanked out, lines kept; false when it cannot be read.
bool textWithoutDrops(const char* path, const WorldScan& scan, std::string* text)
{
    gzFile file = gzopen(path, "rb");
    if (file == nullptr) return false;
    text->clear();
    char buffer[65536];
    int got;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(got));
    gzclose(file);
    if (got < 0) return false;
    for (const WorldScan::Drop& drop : scan.drops)
        for (size_t i = drop.start; i < drop.end && i < text->size(); ++i)
            if ((*text)[i] != '\n' && (*text)[i] != '\r') (*text)[i] = ' ';
    return true;
}

void warnDrops(const char* shown, const WorldScan& scan)
{
    for (const WorldScan::Drop& drop : scan.drops)
        std::fprintf(messages,
                     "The world \"%s\", line %d: the Script field \"%s\" is declared again; the repeat is ignored.\n",
                     shown, drop.line, drop.name.c_str());
    std::fflush(messages);
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Reads the world at path (checked by includeRefusal into scan) as one
// included from the world being read: from its text without the dropped
// declarations when there are some. Null when the engine cannot read it.
SoVRMLGroup* readIncluded(const std::string& path, int depth, const WorldScan& scan, const char* protoName = nullptr,
                          SoProto** proto = nullptr)
{
    SoInput input;
    std::string text;
    const bool rewritten = !scan.drops.empty();
    if (rewritten) {
        warnDrops(path.c_str(), scan);
        if (!textWithoutDrops(path.c_str(), scan, &text)) return nullptr;
        input.setBuffer(text.data(), text.size());
        SoInput::addDirectoryFirst(folderOf(path).c_str());
    } else if (!input.openFile(path.c_str(), TRUE)) {
        return nullptr;
    }
    reading.push_back({path, depth, rewritten ? path : ""});
    SoVRMLGroup* world = arVrmlGuardRead(&input);
    reading.pop_back();
    if (rewritten) SoInput::removeDirectory(folderOf(path).c_str());
    if (world != nullptr && protoName != nullptr) {
        *proto = input.findProto(SbName(protoName));
        if (*proto == nullptr) *proto = SoProto::findProto(SbName(protoName));
        if (*proto != nullptr) (*proto)->ref();  // the input lets its own go
    }
    return world;
}

// Why a world named from inside another may not be read ("" when it may),
// and its nesting depth.
std::string includeRefusal(const std::string& path, int* depth, WorldScan* found = nullptr)
{
    for (const WorldBeingRead& w : reading)
        if (w.path == path) return "it includes a world that is being read (a world cannot include itself)";
    if (static_cast<int>(reading.size()) > AR_VRML_MAX_INLINE_DEPTH)
        return "worlds include each other deeper than " + std::to_string(AR_VRML_MAX_INLINE_DEPTH) + " levels";
    if (spent.includes >= AR_VRML_MAX_INCLUDES)
        return "the world already includes " + std::to_string(AR_VRML_MAX_INCLUDES) + " others";
    ++spent.includes;
    const int limit = AR_VRML_MAX_NESTING - nestingUsed();
    WorldScan own;
    WorldScan& scan = found != nullptr ? *found : own;
    *depth = scanWorld(path.c_str(), limit, &scan);
    if (*depth < 0) return "it is not a readable plain file";
    const std::string why = scanRefusal(scan, *depth > limit, true);
    if (!why.empty()) return why;
    if (spent.bytes + scan.bytes > AR_VRML_MAX_WORLD_BYTES)
        return "the worlds included together pass " + std::to_string(AR_VRML_MAX_WORLD_BYTES >> 20) + " MB of text";
    if (spent.nodes + scan.nodes > AR_VRML_MAX_NODES)
        return "the worlds included together pass " + std::to_string(AR_VRML_MAX_NODES) + " nodes";
    spent.bytes += scan.bytes;
    spent.nodes += scan.nodes;
    return "";
}

// Scripts alive, each with the number of the read that made it and the
// sensor that says when it goes (sensors of gone Scripts wait to be deleted
// outside their own callback).
struct ScriptWatch {
    unsigned long madeBy;
    SoNodeSensor* sensor;
};
std::unordered_map<SoVRMLScript*, ScriptWatch> scriptsAlive;
std::vector<SoNodeSensor*> sensorsDone;
unsigned long readsBegun = 0;

void scriptGone(void* script, SoSensor*)
{
    const auto found = scriptsAlive.find(static_cast<SoVRMLScript*>(script));
    if (found == scriptsAlive.end()) return;
    sensorsDone.push_back(found->second.sensor);
    scriptsAlive.erase(found);
}

void ignoreChange(void*, SoSensor*) {}

void* createScript()
{
    for (SoNodeSensor* sensor : sensorsDone) delete sensor;
    sensorsDone.clear();
    SoVRMLScript* script = new SoVRMLScript;
    SoNodeSensor* sensor = new SoNodeSensor(ignoreChange, nullptr);
    sensor->setPriority(0);  // changes run nothing and queue nothing
    sensor->setDeleteCallback(scriptGone, script);
    sensor->attach(script);
    scriptsAlive[script] = ScriptWatch{readsBegun, sensor};
    return script;
}

}  // namespace

void arVrmlGuardFinish(void)
{
    for (SoNodeSensor* sensor : sensorsDone) delete sensor;
    sensorsDone.clear();
    for (auto& [script, watch] : scriptsAlive) delete watch.sensor;
    scriptsAlive.clear();
}

SoVRMLGroup* arVrmlGuardRead(SoInput* in)
{
    const unsigned long read = ++readsBegun;
    SoVRMLGroup* world = SoDB::readAllVRML(in);
    if (world != nullptr) return world;
    // The engine lets go of what a failed read made, but a Script naming
    // itself (or a node that holds it) keeps itself alive: empty their node
    // fields so that they go.
    std::vector<SoVRMLScript*> orphans;
    for (const auto& [script, watch] : scriptsAlive)
        if (watch.madeBy >= read) orphans.push_back(script);
    for (SoVRMLScript* script : orphans) script->ref();
    for (SoVRMLScript* script : orphans) {
        SoFieldList fields;
        script->getFields(fields);
        for (int i = 0; i < fields.getLength(); ++i) {
            SoField* field = fields[i];
            const SbBool notify = field->enableNotify(FALSE);
            if (field->isOfType(SoSFNode::getClassTypeId())) static_cast<SoSFNode*>(field)->setValue(nullptr);
            if (field->isOfType(SoMFNode::getClassTypeId())) static_cast<SoMFNode*>(field)->setNum(0);
            field->enableNotify(notify);
        }
    }
    for (SoVRMLScript* script : orphans) script->unref();
    return nullptr;
}

namespace {
// Why an EXTERNPROTO URL names nothing the guard fetches ("" when it may):
// nothing is fetched from the network.
std::string unfetchable(const std::string& file)
{
    if (file.empty()) return "it names no file";
    const size_t colon = file.find(':');
    const size_t slash = file.find('/');
    if (colon != std::string::npos && colon > 1 && (slash == std::string::npos || colon < slash)) {
        if (file.compare(0, 4, "urn:") == 0) return "a URN names no file";
        if (file.compare(0, 5, "file:") != 0) return "nothing is fetched from the network";
    }
    return "";
}

// A local file URL as a path ("file:///a/b" and "file:b" to "/a/b" and "b").
std::string localPath(const std::string& file)
{
    if (file.compare(0, 7, "file://") == 0) return file.substr(7);
    if (file.compare(0, 5, "file:") == 0) return file.substr(5);
    return file;
}

SoProto* protoFrom(const std::string& path, int depth, const WorldScan& scan, const std::string& wanted,
                   std::string* why)
{
    SoProto* proto = nullptr;
    SoVRMLGroup* world = readIncluded(path, depth, scan, wanted.c_str(), &proto);
    if (world == nullptr) {
        *why = "it cannot be read";
        return nullptr;
    }
    *why = "no PROTO \"" + wanted + "\" in it";
    world->ref();
    world->unref();
    if (proto != nullptr) proto->unrefNoDelete();  // the engine takes its own reference
    return proto;
}

// Reading leniently, as VRML97 has it: each URL in turn, those naming nothing
// local skipped, "#Name" or else the first PROTO of the file; a Debian
// package's "P.wrl" may be "P.wrl.gz". One message when URLs were skipped.
SoProto* fetchExternProtoLeniently(SoInput* in, const SbString* urls, const int urlCount)
{
    std::string skipped;
    auto skip = [&](const std::string& url, const std::string& why) {
        skipped += (skipped.empty() ? "" : ", ") + ("\"" + url + "\" (" + why + ")");
    };
    const int line = inputLine(in);
    const std::string world = inputFile(in);
    SoProto* proto = nullptr;
    std::string from;
    for (int i = 0; i < urlCount && proto == nullptr; ++i) {
        const std::string url = urls[i].getString();
        const size_t hash = url.find('#');
        const std::string file = url.substr(0, hash);
        const std::string why = unfetchable(file);
        if (!why.empty()) {
            skip(url, why);
            continue;
        }
        std::string found = arVrmlFindFile(localPath(file).c_str());
        if (found.empty()) found = arVrmlFindFile((localPath(file) + ".gz").c_str());
        if (found.empty()) {
            skip(url, "no such file");
            continue;
        }
        const std::string path = canonical(found.c_str());
        int depth = 0;
        WorldScan scan;
        const std::string refusal = includeRefusal(path, &depth, &scan);
        if (!refusal.empty()) {
            if (worthSaying(refusal)) {
                std::fprintf(messages, "The world \"%s\", line %d: EXTERNPROTO \"%s\" is refused: %s.\n",
                             world.c_str(), line, url.c_str(), refusal.c_str());
                std::fflush(messages);
            }
            ++protoRefusals;
            ++refusals;
            return nullptr;
        }
        const std::string wanted = hash != std::string::npos ? url.substr(hash + 1) : scan.firstProto;
        if (wanted.empty()) {
            skip(url, "it defines no PROTO");
            continue;
        }
        const int refusedBefore = refusals;
        std::string failure;
        proto = protoFrom(path, depth, scan, wanted, &failure);
        if (proto == nullptr && refusals > refusedBefore) return nullptr;  // said inside
        if (proto == nullptr) skip(url, failure);
        from = url;
    }
    if (proto == nullptr && skipped.empty()) skipped = "it names no URL";
    if (!skipped.empty()) {
        if (proto != nullptr)
            std::fprintf(messages, "The world \"%s\", line %d: EXTERNPROTO read from \"%s\"; skipped %s.\n",
                         world.c_str(), line, from.c_str(), skipped.c_str());
        else
            std::fprintf(messages, "The world \"%s\", line %d: EXTERNPROTO is not defined: %s.\n", world.c_str(),
                         line, skipped.c_str());
        std::fflush(messages);
    }
    if (proto == nullptr) {
        ++protoRefusals;
        ++refusals;
    }
    return proto;
}

// The prototype an EXTERNPROTO names ("file#Name"), read under the same
// guard as an Inline; the engine's own fetch would follow a file naming
// itself without end.
SoProto* fetchExternProto(SoInput* in, const SbString* urls, const int urlCount, void*)
{
    if (lenient) return fetchExternProtoLeniently(in, urls, urlCount);
    for (int i = 0; i < urlCount; ++i) {
        const std::string url = urls[i].getString();
        const size_t hash = url.find('#');
        const std::string file = url.substr(0, hash);
        const std::string name = hash == std::string::npos ? "" : url.substr(hash + 1);
        if (file.empty()) continue;
        const std::string found = arVrmlFindFile(file.c_str());
        if (found.empty()) continue;
        const std::string path = canonical(found.c_str());
        int depth = 0;
        const std::string why = includeRefusal(path, &depth);
        if (!why.empty()) {
            if (worthSaying(why)) {
                std::fprintf(messages, "The world \"%s\", line %d: EXTERNPROTO \"%s\" is refused: %s.\n",
                             inputFile(in), inputLine(in), url.c_str(), why.c_str());
                std::fflush(messages);
            }
            ++protoRefusals;
            ++refusals;
            return nullptr;
        }
        SoInput input;
        if (!input.openFile(path.c_str(), TRUE)) continue;
        reading.push_back({path, depth});
        SoVRMLGroup* world = arVrmlGuardRead(&input);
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
        if (worthSaying(why)) {
            std::fprintf(messages, "The world \"%s\", line %d: Inline \"%s\" is refused: %s.\n", inputFile(in),
                         inputLine(in), name, why.c_str());
            std::fflush(messages);
        }
        ++refusals;
        // With data of its own, the node never tries to fetch the URL itself.
        node->setChildData(new SoVRMLGroup);
    };
    const std::string found = arVrmlFindFile(node->url[0].getString());
    if (found.empty()) return refuse("no such file");
    const std::string path = canonical(found.c_str());
    int depth = 0;
    WorldScan scan;
    const std::string why = includeRefusal(path, &depth, &scan);
    if (!why.empty()) return refuse(why);

    SoVRMLGroup* world = readIncluded(path, depth, scan);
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
    SoType::overrideType(SoVRMLScript::getClassTypeId(), createScript);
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
    WorldScan scan;
    const int depth = scanWorld(path, limit, &scan);
    if (depth < 0) {
        std::fprintf(messages, "The world \"%s\" is refused: it is not a readable plain file.\n", path);
        std::fflush(messages);
        return -1;
    }
    const std::string why = scanRefusal(scan, depth > limit, false);
    if (!why.empty()) {
        std::fprintf(messages, "The world \"%s\" is refused: %s.\n", path, why.c_str());
        std::fflush(messages);
        return -1;
    }
    if (reading.empty()) {
        refusals = protoRefusals = 0;
        spent = LoadBudget{};
    }
    spent.bytes += scan.bytes;
    spent.nodes += scan.nodes;
    reading.push_back({canonical(path), depth < 0 ? 0 : depth});
    outerText.clear();
    if (!scan.drops.empty() && reading.size() == 1) {
        warnDrops(path, scan);
        if (textWithoutDrops(path, scan, &outerText)) {
            reading.back().shown = path;
            outerFolder = folderOf(reading.back().path);
        }
    }
    return 0;
}

const char* arVrmlGuardTextName(void)
{
    return !reading.empty() && !reading.back().shown.empty() ? reading.back().shown.c_str() : nullptr;
}

int arVrmlGuardText(SoInput* in)
{
    if (outerText.empty() || reading.size() != 1) return 0;
    in->setBuffer(outerText.data(), outerText.size());
    SoInput::addDirectoryFirst(outerFolder.c_str());
    return 1;
}

void arVrmlGuardSetLenient(int on)
{
    lenient = on != 0;
}

int arVrmlGuardEnd(void)
{
    if (reading.size() == 1 && !outerText.empty()) {
        SoInput::removeDirectory(outerFolder.c_str());
        outerText.clear();
        outerText.shrink_to_fit();
    }
    if (!reading.empty()) reading.pop_back();
    const int reported = refusals;
    if (reading.empty()) refusals = protoRefusals = 0;
    return reported;
}

int arVrmlNestingDepth(const char* path, int limit, int* line)
{
    WorldScan scan;
    const int depth = scanWorld(path, limit, &scan);
    if (depth > limit && line != nullptr) *line = scan.deepLine;
    return depth;
}

namespace {

void nodesOf(const SoField& field, std::vector<SoNode*>& nodes)
{
    if (field.isOfType(SoSFNode::getClassTypeId())) {
        if (SoNode* node = static_cast<const SoSFNode&>(field).getValue()) nodes.push_back(node);
    } else if (field.isOfType(SoMFNode::getClassTypeId())) {
        const SoMFNode& list = static_cast<const SoMFNode&>(field);
        for (int i = 0; i < list.getNum(); ++i)
            if (list[i] != nullptr) nodes.push_back(list[i]);
    }
}

// Appends the nodes `node` holds: Inline contents, children and the nodes
// in its node fields, a Script's only when asked (the engine never walks them).
void heldNodes(SoNode* node, bool scriptFields, std::vector<SoNode*>& held)
{
    if (node->isOfType(SoVRMLInline::getClassTypeId()))
        if (SoNode* data = static_cast<SoVRMLInline*>(node)->getChildData()) held.push_back(data);
    if (const SoChildList* children = node->getChildren())
        for (int i = 0; i < children->getLength(); ++i) held.push_back((*children)[i]);
    if (!scriptFields && node->isOfType(SoVRMLScript::getClassTypeId())) return;
    SoFieldList fields;
    node->getFields(fields);
    for (int i = 0; i < fields.getLength(); ++i) nodesOf(*fields[i], held);
}

// Whether target is among the nodes the engine walks from `from`.
bool walksTo(SoNode* from, const SoNode* target, std::unordered_set<SoNode*>& seen)
{
    std::vector<SoNode*> todo{from};
    while (!todo.empty()) {
        SoNode* node = todo.back();
        todo.pop_back();
        if (node == target) return true;
        if (seen.insert(node).second) heldNodes(node, false, todo);
    }
    return false;
}

}  // namespace

void arVrmlGuardRelease(SoNode* world)
{
    if (world == nullptr) return;
    // Every node the world holds, Scripts' fields included.
    std::vector<SoNode*> todo{world};
    std::unordered_set<SoNode*> seen;
    std::vector<SoVRMLScript*> scripts;
    while (!todo.empty()) {
        SoNode* node = todo.back();
        todo.pop_back();
        if (!seen.insert(node).second) continue;
        if (node->isOfType(SoVRMLScript::getClassTypeId())) {
            node->ref();  // emptying another Script may free it
            scripts.push_back(static_cast<SoVRMLScript*>(node));
        }
        heldNodes(node, true, todo);
    }
    for (SoVRMLScript* script : scripts) {
        SoFieldList fields;
        script->getFields(fields);
        for (int i = 0; i < fields.getLength(); ++i) {
            SoField* field = fields[i];
            const SbBool notify = field->enableNotify(FALSE);
            if (field->isOfType(SoSFNode::getClassTypeId())) static_cast<SoSFNode*>(field)->setValue(nullptr);
            if (field->isOfType(SoMFNode::getClassTypeId())) static_cast<SoMFNode*>(field)->setNum(0);
            field->enableNotify(notify);
        }
    }
    for (SoVRMLScript* script : scripts) script->unref();
}

std::string arVrmlGuardTextRefusal(const char* text, size_t size, std::string* kept)
{
    const int limit = AR_VRML_MAX_NESTING - nestingUsed();
    WorldScan scan;
    WorldScanner scanner(limit, &scan);
    scanner.feed(reinterpret_cast<const unsigned char*>(text), size);
    scanner.finish();
    const std::string why = scanRefusal(scan, scanner.deepest() > limit, false);
    if (why.empty() && kept != nullptr && !scan.drops.empty()) {
        kept->assign(text, size);
        for (const WorldScan::Drop& drop : scan.drops)
            for (size_t i = drop.start; i < drop.end && i < size; ++i)
                if ((*kept)[i] != '\n' && (*kept)[i] != '\r') (*kept)[i] = ' ';
    }
    return why;
}

SoNode* arVrmlGuardLoopingNode(const SoField& field, const SoField& value)
{
    std::vector<SoNode*> values;
    nodesOf(value, values);
    if (values.empty()) return nullptr;
    // The field, and the fields it sends to by ROUTE, one after the other.
    std::vector<const SoField*> todo{&field};
    std::unordered_set<const SoField*> sent{&field};
    while (!todo.empty()) {
        const SoField* at = todo.back();
        todo.pop_back();
        SoFieldContainer* container = at->getContainer();
        if (container != nullptr && container->isOfType(SoNode::getClassTypeId()) &&
            !container->isOfType(SoVRMLScript::getClassTypeId())) {
            SoNode* node = static_cast<SoNode*>(container);
            std::unordered_set<SoNode*> seen;
            for (SoNode* v : values)
                if (walksTo(v, node, seen)) return node;
        }
        SoFieldList forward;
        at->getForwardConnections(forward);
        for (int i = 0; i < forward.getLength(); ++i)
            if (sent.insert(forward[i]).second) todo.push_back(forward[i]);
    }
    return nullptr;
}
