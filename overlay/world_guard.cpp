#include "overlay/world_guard.h"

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
#include <Inventor/lists/SoFieldList.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/lists/SbStringList.h>
#include <Inventor/misc/SoProto.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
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

// What one pass over a world's text finds.
struct WorldScan {
    int deepLine = 0;   // where the nesting first passed the limit
    int faultLine = 0;  // where the first text the engine would lose memory on stands (0: none)
    std::string fault;  // what stands there, said after "line N"
};

// An open brace or bracket; a Script's braces also collect the names of its
// fields as they are declared ("eventIn SFFloat x", and so on).
struct Open {
    bool script = false;
    int scriptsBelow = 0;  // Script bodies open here and outside it
    std::string def;       // the name a DEF gave this node ("" for none)
    int declared = 0;      // words of the current declaration seen: 0 .. 2
    std::set<std::string> names;
};

// Deepest nesting of braces and brackets (stopping at limit + 1), or -1 when
// the file cannot be read or is no regular file, and the first text on which
// the engine loses memory: a field name a Script declares twice (its own url,
// directOutput and mustEvaluate count as declared), where the engine keeps the
// first and never frees the second; and a word starting with "=", which the
// engine takes for a field connection (not VRML97) and whose node it never
// frees when the connection cannot be read. A DEF or USE name may start so.
// And a node used inside itself (DEF A Group { children USE A }), which the
// engine accepts and then walks without end, overflowing the stack; a Script
// may name a node it stands in, as it never walks its fields.
int scanWorld(const char* path, int limit, WorldScan* scan)
{
    // Devices and pipes never end (a world naming /dev/zero would hang the reader).
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    gzFile file = gzopen(path, "rb");
    if (file == nullptr) return -1;
    enum { Text, String, StringEscape, Comment } state = Text;
    int deepest = 0, lineNumber = 1;
    std::vector<Open> open;
    std::string word;
    bool scriptNamed = false;  // the last token was the word Script
    std::string nameNext;      // "DEF" or "USE" when the next word names a node
    std::string defPending;    // a DEF name waiting for its node's brace
    int wordsSinceDef = 0;     // its node's type comes one word after it
    std::map<std::string, size_t> openDefs;  // DEF name -> its node's place in open, while open
    // A token ends: a word (empty for a string or a bracket).
    auto endToken = [&] {
        const bool isWord = !word.empty();
        const bool named = !nameNext.empty() && isWord;
        if (named && nameNext == "DEF") {
            defPending = word;
            wordsSinceDef = 0;
        } else if (++wordsSinceDef > 1 || !isWord) {
            defPending.clear();
        }
        if (named && nameNext == "USE" && scan->faultLine == 0) {
            const auto used = openDefs.find(word);
            if (used != openDefs.end()) {
                const Open& node = open[used->second];
                const int scriptsBetween = open.back().scriptsBelow - node.scriptsBelow + (node.script ? 1 : 0);
                if (scriptsBetween == 0) {
                    scan->faultLine = lineNumber;
                    scan->fault = "uses the node \"" + word + "\" inside itself";
                }
            }
        }
        nameNext = isWord && !named && (word == "DEF" || word == "USE") ? word : "";
        scriptNamed = isWord && !named && word == "Script";
        if (isWord && !named && word[0] == '=' && scan->faultLine == 0) {
            scan->faultLine = lineNumber;
            scan->fault = "connects a field with \"=\", which VRML97 does not have";
        }
        if (!open.empty() && open.back().script && scan->faultLine == 0) {
            Open& body = open.back();
            if (!isWord || named) {
                body.declared = 0;
            } else if (body.declared == 0) {
                body.declared =
                    word == "field" || word == "eventIn" || word == "eventOut" || word == "exposedField" ? 1 : 0;
            } else if (body.declared == 1) {
                body.declared = 2;
            } else {
                body.declared = 0;
                if (!body.names.insert(word).second) {
                    scan->faultLine = lineNumber;
                    scan->fault = "repeats the Script field name \"" + word + "\"";
                }
            }
        }
        word.clear();
    };
    unsigned char buffer[65536];
    int got;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0) {
        for (int i = 0; i < got; ++i) {
            const unsigned char c = buffer[i];
            switch (state) {
            case String: state = c == '\\' ? StringEscape : c == '"' ? Text : String; break;
            case StringEscape: state = String; break;
            case Comment: if (c == '\n' || c == '\r') state = Text; break;
            case Text:
                if (c == '"' || c == '#' || c == '{' || c == '[' || c == '}' || c == ']' || c == ' ' ||
                    c == '\t' || c == '\n' || c == '\r' || c == ',') {
                    if (!word.empty()) endToken();
                    const bool opensScript = c == '{' && scriptNamed;
                    if (c == '"') {
                        state = String;
                        endToken();
                    } else if (c == '#') {
                        state = Comment;
                    } else if (c == '{' || c == '[') {
                        const std::string def = c == '{' ? defPending : "";
                        endToken();
                        Open entry;
                        entry.script = opensScript;
                        entry.scriptsBelow = (open.empty() ? 0 : open.back().scriptsBelow) + (opensScript ? 1 : 0);
                        if (entry.script) entry.names = {"url", "directOutput", "mustEvaluate"};
                        if (!def.empty()) {
                            entry.def = def;
                            openDefs[def] = open.size();
                        }
                        open.push_back(std::move(entry));
                        if (static_cast<int>(open.size()) > deepest) deepest = static_cast<int>(open.size());
                        if (deepest > limit) {
                            gzclose(file);
                            scan->deepLine = lineNumber;
                            return deepest;
                        }
                    } else if (c == '}' || c == ']') {
                        endToken();
                        if (!open.empty()) {
                            // A later DEF of the name inside took it over.
                            const auto def = openDefs.find(open.back().def);
                            if (def != openDefs.end() && def->second == open.size() - 1) openDefs.erase(def);
                            open.pop_back();
                        }
                    }
                } else {
                    word += static_cast<char>(c);
                }
                break;
            }
            if (c == '\n') ++lineNumber;
        }
    }
    const bool failed = got < 0;
    gzclose(file);
    return failed ? -1 : deepest;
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
    WorldScan scan;
    *depth = scanWorld(path.c_str(), limit, &scan);
    if (*depth < 0) return "it is not a readable plain file";
    if (*depth > limit)
        return "line " + std::to_string(scan.deepLine) + " of it nests deeper than " +
               std::to_string(AR_VRML_MAX_NESTING) + " levels together with the worlds that include it";
    if (scan.faultLine > 0) return "line " + std::to_string(scan.faultLine) + " of it " + scan.fault;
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
    WorldScan scan;
    const int depth = scanWorld(path, limit, &scan);
    if (depth < 0) {
        std::fprintf(messages, "The world \"%s\" is refused: it is not a readable plain file.\n", path);
        std::fflush(messages);
        return -1;
    }
    if (depth > limit) {
        std::fprintf(messages, "The world \"%s\" is refused: line %d nests deeper than %d levels.\n", path,
                     scan.deepLine, AR_VRML_MAX_NESTING);
        std::fflush(messages);
        return -1;
    }
    if (scan.faultLine > 0) {
        std::fprintf(messages, "The world \"%s\" is refused: line %d %s.\n", path, scan.faultLine,
                     scan.fault.c_str());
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
    WorldScan scan;
    const int depth = scanWorld(path, limit, &scan);
    if (depth > limit && line != nullptr) *line = scan.deepLine;
    return depth;
}

void arVrmlGuardRelease(SoNode* world)
{
    if (world == nullptr) return;
    // Every node the world holds: children, node fields and Inline contents.
    std::vector<SoNode*> todo{world};
    std::unordered_set<SoNode*> seen{world};
    std::vector<SoVRMLScript*> scripts;
    auto visit = [&](SoNode* node) {
        if (node != nullptr && seen.insert(node).second) todo.push_back(node);
    };
    while (!todo.empty()) {
        SoNode* node = todo.back();
        todo.pop_back();
        if (node->isOfType(SoVRMLScript::getClassTypeId())) {
            node->ref();  // emptying another Script may free it
            scripts.push_back(static_cast<SoVRMLScript*>(node));
        }
        if (node->isOfType(SoVRMLInline::getClassTypeId())) visit(static_cast<SoVRMLInline*>(node)->getChildData());
        if (const SoChildList* children = node->getChildren())
            for (int i = 0; i < children->getLength(); ++i) visit((*children)[i]);
        SoFieldList fields;
        node->getFields(fields);
        for (int i = 0; i < fields.getLength(); ++i) {
            if (fields[i]->isOfType(SoSFNode::getClassTypeId())) visit(static_cast<SoSFNode*>(fields[i])->getValue());
            if (fields[i]->isOfType(SoMFNode::getClassTypeId())) {
                const SoMFNode* list = static_cast<SoMFNode*>(fields[i]);
                for (int k = 0; k < list->getNum(); ++k) visit((*list)[k]);
            }
        }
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
