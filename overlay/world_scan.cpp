#include "overlay/world_scan.h"

#include "overlay/world_guard.h"

#include <Inventor/SbName.h>
#include <Inventor/SoType.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// What a world may not hold, each with what its refusal says after "line N"
// ("%s": the name or figure concerned).
enum Rule {
    TooMuchText,       // more than the budget of text
    TooManyNodes,      // more than the budget of nodes, PROTO copies counted
    InventorFile,      // the engine reads Inventor files too; their nodes open files of their own
    VrmlOneFile,       // ... and VRML 1.0 as Inventor
    InventorReader,    // an Inventor node that opens files of its own (File, Texture2, shaders ...)
    InventorNode,      // any other Inventor node: its shapes skip the checks VRML97 shapes get
    ScriptFieldAgain,  // the engine keeps the first declaration and never frees the second
    FieldConnection,   // "=" is an Inventor field connection; one it cannot read loses its node
    NodeInItself,   // the engine accepts DEF A Group { children USE A }, then walks it without end
    ProtoInItself,  // the engine would copy it without end when it makes an instance
    ProtoWithoutNode,  // likewise a body holding only other PROTOs
};
const char* const kRuleSays[] = {
    "passes %s MB of text",
    "passes %s nodes (PROTO copies counted)",
    "is an Open Inventor file, not a VRML world",
    "is a VRML 1.0 file, which the engine reads as Open Inventor",
    "uses the Open Inventor node \"%s\", which reads files of its own",
    "uses the Open Inventor node \"%s\", which worlds may not use",
    "repeats the Script field name \"%s\"",
    "connects a field with \"=\", which VRML97 does not have",
    "uses the node \"%s\" inside itself",
    "uses the PROTO \"%s\" inside its own definition",
    "closes the PROTO \"%s\" with no node in its body",
};
static_assert(sizeof kRuleSays / sizeof kRuleSays[0] == ProtoWithoutNode + 1, "one text per rule");

// Files the engine would read as something other than a VRML97 world, by how they start.
const struct {
    const char* start;
    Rule rule;
} kFileKinds[] = {{"#Inventor", InventorFile}, {"#VRML V1.0", VrmlOneFile}};

// Records the first fault of a scan.
void recordFault(WorldScan* scan, int line, Rule rule, const std::string& name = "")
{
    if (scan->faultLine != 0) return;
    std::string says = kRuleSays[rule];
    const size_t at = says.find("%s");
    if (at != std::string::npos) says.replace(at, 2, name);
    scan->faultLine = line;
    scan->fault = says;
}

// Words a single value of a field type takes (0: a node; 1 for types not listed).
int valueWords(const std::string& type)
{
    static const std::map<std::string, int> words = {
        {"SFVec2f", 2}, {"SFVec3f", 3}, {"SFColor", 3}, {"SFRotation", 4}, {"SFNode", 0}};
    const std::string single = type.size() > 2 && type[0] == 'M' ? "S" + type.substr(1) : type;
    const auto found = words.find(single);
    return found != words.end() ? found->second : 1;
}

// Open Inventor nodes the engine also reads in a world, which open files of
// their own outside these checks (with and without the engine's prefix).
bool readsFiles(const std::string& type)
{
    static const std::set<std::string> names = {
        "File",           "Texture2",     "Texture3",     "TextureCubeMap",
        "BumpMap",        "Image",        "VertexShader", "FragmentShader",
        "GeometryShader", "ShaderObject", "WWWInline",    "SceneTexture2"};
    return names.count(type.compare(0, 2, "So") == 0 ? type.substr(2) : type) != 0;
}

// A node type the engine knows from Open Inventor rather than from VRML97
// (Separator, Coordinate3, SoIndexedFaceSet ...): read in a world it skips
// the checks VRML97 shapes get. Names the engine does not know are left to it.
bool inventorNode(const std::string& type)
{
    // clang-format off
    static const std::set<std::string> vrml97 = {
        "Anchor", "Appearance", "AudioClip", "Background", "Billboard", "Box", "Collision", "Color",
        "ColorInterpolator", "Cone", "Coordinate", "CoordinateInterpolator", "Cylinder", "CylinderSensor",
        "DirectionalLight", "ElevationGrid", "Extrusion", "Fog", "FontStyle", "Group", "ImageTexture",
        "IndexedFaceSet", "IndexedLineSet", "Inline", "LOD", "Material", "MovieTexture", "NavigationInfo", "Normal",
        "NormalInterpolator", "OrientationInterpolator", "PixelTexture", "PlaneSensor", "PointLight", "PointSet",
        "PositionInterpolator", "ProximitySensor", "ScalarInterpolator", "Script", "Shape", "Sound", "Sphere",
        "SphereSensor", "SpotLight", "Switch", "Text", "TextureCoordinate", "TextureTransform", "TimeSensor",
        "TouchSensor", "Transform", "Viewpoint", "VisibilitySensor", "WorldInfo"};
    // clang-format on
    std::string name = type.compare(0, 2, "So") == 0 ? type.substr(2) : type;
    if (name.compare(0, 4, "VRML") == 0) name = name.substr(4);
    if (vrml97.count(name) != 0) return false;
    return !SoType::fromName(SbName(type.c_str())).isBad();
}

// One pass over a world's text, fed in pieces: the deepest nesting of braces
// and brackets (stopping at limit + 1), and the first text breaking one of the
// rules above. Details the rules leave open:
//  - a Script's own url, directOutput and mustEvaluate count as declared;
//  - a DEF or USE name may start with "=";
//  - a Script may name a node it stands in, as the engine never walks a
//    Script's fields;
//  - a PROTO's or EXTERNPROTO's name is no Inventor node, whatever it is.
class WorldScanner {
public:
    // lenient: a repeated Script field is dropped rather than a fault.
    WorldScanner(int limit, bool lenient, WorldScan* scan)
        : limit_(limit), lenient_(lenient), scan_(scan)
    {
    }

    // False once the nesting passed the limit (the scan is then over).
    bool feed(const unsigned char* text, size_t size)
    {
        scan_->bytes += static_cast<long long>(size);
        if (scan_->bytes > AR_VRML_MAX_WORLD_BYTES) {
            fault(TooMuchText, std::to_string(AR_VRML_MAX_WORLD_BYTES >> 20));
            return false;
        }
        for (size_t i = 0; i < size; ++i, ++at_) {
            const unsigned char c = text[i];
            switch (state_) {
                case String:
                    state_ = c == '\\' ? StringEscape : c == '"' ? Text : String;
                    if (state_ == Text) lastTokenEnd_ = at_ + 1;
                    break;
                case StringEscape:
                    state_ = String;
                    break;
                case Comment:
                    if (c == '\n' || c == '\r') state_ = Text;
                    break;
                case Text:
                    if (c == '"' || c == '#' || c == '{' || c == '[' || c == '}' || c == ']' ||
                        c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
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
        int scriptsBelow = 0;        // Script bodies open here and outside it
        std::string def;             // the name a DEF gave this node ("" for none)
        std::string protoInterface;  // the PROTO whose interface this is ("" for none)
        std::string protoBody;       // the PROTO whose body this is ("" for none)
        bool holdsNode = false;      // a PROTO body: a node has begun in it
        int declared = 0;            // words of the current declaration seen: 0 .. 2
        std::set<std::string> names;
    };

    void fault(Rule rule, const std::string& name = "") { recordFault(scan_, line_, rule, name); }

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
        if (named && (nameNext_ == "PROTO" || nameNext_ == "EXTERNPROTO"))
            protoNames_.insert(word_);
        if (!named) protoBodyNext_.clear();  // the body follows the interface's ']' at once
        if (named && nameNext_ == "USE") {
            const auto used = openDefs_.find(word_);
            if (used != openDefs_.end()) {
                const Open& node = open_[used->second];
                if (open_.back().scriptsBelow - node.scriptsBelow + (node.script ? 1 : 0) == 0)
                    fault(NodeInItself, word_);
            }
        }
        if (isWord && !named && word_[0] == '=') fault(FieldConnection);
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
                    if (!lenient_) {
                        fault(ScriptFieldAgain, word_);
                    } else {
                        // The engine would lose the repeat's memory: it never sees it.
                        scan_->drops.push_back({declStart_, at_, line_, word_});
                        if (declHasValue_) skip_ = Skip{true, Skip::Start, 0, {0, 0, 0}, 0};
                    }
                }
            }
        }
        scriptNamed_ = isWord && !named && word_ == "Script";
        nameNext_ =
            isWord && !named &&
                    (word_ == "DEF" || word_ == "USE" || word_ == "PROTO" || word_ == "EXTERNPROTO")
                ? word_
                : "";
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
        if (openProtoBodies_.count(type) != 0) fault(ProtoInItself, type);
        if (brace && protoNames_.count(type) == 0 && readsFiles(type))
            fault(InventorReader, type);
        else if (brace && protoBody.empty() && protoNames_.count(type) == 0 && inventorNode(type))
            fault(InventorNode, type);
        if (brace && protoBody.empty()) {
            const auto copies = protoSizes_.find(type);
            long long& count = bodySizes_.empty() ? scan_->nodes : bodySizes_.back();
            count = std::min(count + 1 + (copies != protoSizes_.end() ? copies->second : 0),
                             kNodesCounted);
            if (scan_->nodes > AR_VRML_MAX_NODES)
                fault(TooManyNodes, std::to_string(AR_VRML_MAX_NODES));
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
            fault(ProtoWithoutNode, closing.protoBody);
        if (!closing.protoBody.empty() && !bodySizes_.empty()) {
            protoSizes_[closing.protoBody] = bodySizes_.back();
            bodySizes_.pop_back();
        }
        const auto body = openProtoBodies_.find(closing.protoBody);
        if (body != openProtoBodies_.end() && --body->second == 0) openProtoBodies_.erase(body);
        open_.pop_back();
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
                skip_.remaining =
                    std::clamp(skip_.image[0], 0L, 65535L) * std::clamp(skip_.image[1], 0L, 65535L);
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
    const bool lenient_;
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
    std::string lastWord_;                    // the last token, when a word
    std::string protoPending_;                // a PROTO name waiting for its interface's '['
    std::string protoBodyNext_;  // a PROTO whose interface just closed: its body is next
    std::map<std::string, int> openProtoBodies_;   // PROTO name -> its bodies open
    std::set<std::string> protoNames_;             // PROTOs and EXTERNPROTOs declared
    std::map<std::string, long long> protoSizes_;  // PROTO name -> nodes one instance copies
    std::vector<long long> bodySizes_;             // nodes in the PROTO bodies open, innermost last
    static constexpr long long kNodesCounted = 1LL << 40;  // counts stop here, far past any limit
};

}  // namespace

int arVrmlScanFile(const char* path, int limit, bool lenient, WorldScan* scan)
{
    // Devices and pipes never end (a world naming /dev/zero would hang the reader).
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    gzFile file = gzopen(path, "rb");
    if (file == nullptr) return -1;
    WorldScanner scanner(limit, lenient, scan);
    unsigned char buffer[65536];
    int got;
    bool first = true;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0) {
        if (first) {
            bool other = false;
            for (const auto& kind : kFileKinds) {
                const size_t length = std::strlen(kind.start);
                if (static_cast<size_t>(got) < length ||
                    std::memcmp(buffer, kind.start, length) != 0)
                    continue;
                recordFault(scan, 1, kind.rule);
                other = true;
                break;
            }
            if (other) break;
        }
        first = false;
        if (!scanner.feed(buffer, static_cast<size_t>(got))) break;
    }
    scanner.finish();
    gzclose(file);
    return got < 0 ? -1 : scanner.deepest();
}

int arVrmlScanText(const char* text, size_t size, int limit, bool lenient, WorldScan* scan)
{
    WorldScanner scanner(limit, lenient, scan);
    scanner.feed(reinterpret_cast<const unsigned char*>(text), size);
    scanner.finish();
    return scanner.deepest();
}

std::string arVrmlScanRefusal(const WorldScan& scan, bool tooDeep, bool inner)
{
    const char* it = inner ? " of it " : " ";
    if (tooDeep)
        return "line " + std::to_string(scan.deepLine) + it + "nests deeper than " +
               std::to_string(AR_VRML_MAX_NESTING) + " levels" +
               (inner ? " together with the worlds that include it" : "");
    if (scan.faultLine > 0) return "line " + std::to_string(scan.faultLine) + it + scan.fault;
    return "";
}

void arVrmlBlankDrops(const WorldScan& scan, std::string* text)
{
    for (const WorldScan::Drop& drop : scan.drops)
        for (size_t i = drop.start; i < drop.end && i < text->size(); ++i)
            if ((*text)[i] != '\n' && (*text)[i] != '\r') (*text)[i] = ' ';
}
