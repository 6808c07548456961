#include "overlay/world_guard.h"

#include "overlay/file_check.h"
#include "overlay/picture_header.h"
#include "overlay/world_scan.h"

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
#include <Inventor/misc/SoProto.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

int arVrmlInputLine(const SoInput* in)
{
    SbString where;
    in->getLocationString(where);
    const char* text = std::strstr(where.getString(), "line ");
    int line = 0;
    if (text == nullptr || std::sscanf(text, "line %d", &line) != 1) return 0;
    return line;
}

namespace {

struct WorldBeingRead {
    std::string path;        // canonical where possible
    int nesting;             // deepest nesting of its own text
    std::string shown = "";  // the name messages give it, when read from text
};

std::vector<WorldBeingRead> reading;  // outermost world first
FILE* messages = stderr;
bool textureJustRefused = false;  // the engine's own complaint that follows is dropped
int protoRefusals = 0;  // during this read: the engine's complaints about them are dropped
int refusals = 0;       // reported during the read of the outermost world
// What the outermost world and everything it includes cost so far.
struct LoadBudget {
    long long bytes = 0;
    long long nodes = 0;
    int includes = 0;
    bool said = false;  // a budget refusal was reported: later ones of this read are not
} spent;

bool lenient = false;     // read worlds as the common browsers do
std::string outerText;    // the outermost world's text, when the guard dropped some of it
std::string outerFolder;  // its folder, added to the search list while it is read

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

int inputLine(const SoInput* in) { return arVrmlInputLine(in); }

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
        std::fprintf(messages, "The texture \"%s\" is refused: %s.\n", path.getString(),
                     notPlain.c_str());
        std::fflush(messages);
        textureJustRefused = true;
        ++refusals;
        return FALSE;
    }
    uint32_t width = 0, height = 0;
    if (arVrmlPictureSize(path.getString(), &width, &height) < 0) return TRUE;
    if (width <= AR_VRML_MAX_TEXTURE_SIDE && height <= AR_VRML_MAX_TEXTURE_SIDE) return TRUE;
    std::fprintf(messages,
                 "The texture \"%s\" is refused: %ux%u pixels, the limit is %d pixels a side.\n",
                 path.getString(), width, height, AR_VRML_MAX_TEXTURE_SIDE);
    std::fflush(messages);
    textureJustRefused = true;
    ++refusals;
    return FALSE;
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
    while ((got = gzread(file, buffer, sizeof buffer)) > 0)
        text->append(buffer, static_cast<size_t>(got));
    gzclose(file);
    if (got < 0) return false;
    arVrmlBlankDrops(scan, text);
    return true;
}

void warnDrops(const char* shown, const WorldScan& scan)
{
    for (const WorldScan::Drop& drop : scan.drops)
        std::fprintf(
            messages,
            "The world \"%s\", line %d: the Script field \"%s\" is declared again; the repeat is ignored.\n",
            shown, drop.line, drop.name.c_str());
    std::fflush(messages);
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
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

// Lets go of the nodes a Script's fields name, quietly: a Script may name the
// nodes it stands in, or itself, and such a loop keeps them all alive.
void emptyNodeFields(SoVRMLScript* script)
{
    SoFieldList fields;
    script->getFields(fields);
    for (int i = 0; i < fields.getLength(); ++i) {
        SoField* field = fields[i];
        const SbBool notify = field->enableNotify(FALSE);
        if (field->isOfType(SoSFNode::getClassTypeId()))
            static_cast<SoSFNode*>(field)->setValue(nullptr);
        if (field->isOfType(SoMFNode::getClassTypeId())) static_cast<SoMFNode*>(field)->setNum(0);
        field->enableNotify(notify);
    }
}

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
    for (SoVRMLScript* script : orphans) emptyNodeFields(script);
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

// Why a world named from inside another may not be read (empty when it may),
// and its nesting depth. A budget refusal would repeat for every further
// include of the read: only the first is said.
struct Refusal {
    std::string why;
    bool budget = false;
};
Refusal includeRefusal(const std::string& path, int* depth, WorldScan* scan)
{
    for (const WorldBeingRead& w : reading)
        if (w.path == path)
            return {"it includes a world that is being read (a world cannot include itself)"};
    if (static_cast<int>(reading.size()) > AR_VRML_MAX_INLINE_DEPTH)
        return {"worlds include each other deeper than " +
                std::to_string(AR_VRML_MAX_INLINE_DEPTH) + " levels"};
    if (spent.includes >= AR_VRML_MAX_INCLUDES)
        return {"the world already includes " + std::to_string(AR_VRML_MAX_INCLUDES) + " others",
                true};
    ++spent.includes;
    const int limit = AR_VRML_MAX_NESTING - nestingUsed();
    *depth = arVrmlScanFile(path.c_str(), limit, lenient, scan);
    if (*depth < 0) return {"it is not a readable plain file"};
    const std::string why = arVrmlScanRefusal(*scan, *depth > limit, true);
    if (!why.empty()) return {why};
    if (spent.bytes + scan->bytes > AR_VRML_MAX_WORLD_BYTES)
        return {"the worlds included together pass " +
                    std::to_string(AR_VRML_MAX_WORLD_BYTES >> 20) + " MB of text",
                true};
    if (spent.nodes + scan->nodes > AR_VRML_MAX_NODES)
        return {"the worlds included together pass " + std::to_string(AR_VRML_MAX_NODES) + " nodes",
                true};
    spent.bytes += scan->bytes;
    spent.nodes += scan->nodes;
    return {};
}

// Says why the world being read may not include url (kind: "Inline" or
// "EXTERNPROTO"), and counts the refusal.
void sayRefused(SoInput* in, const char* kind, const std::string& url, const Refusal& refusal)
{
    if (!refusal.budget || !spent.said) {
        spent.said = spent.said || refusal.budget;
        std::fprintf(messages, "The world \"%s\", line %d: %s \"%s\" is refused: %s.\n",
                     inputFile(in), inputLine(in), kind, url.c_str(), refusal.why.c_str());
        std::fflush(messages);
    }
    ++refusals;
}

// A world that an Inline or an EXTERNPROTO names from inside the world being read.
struct Include {
    const char* kind;                // "Inline" or "EXTERNPROTO", for messages
    std::string url;                 // as the world names it, for messages
    std::vector<std::string> files;  // names to look for, the first found taken
    // For an EXTERNPROTO: the PROTO taken from the world, which is then let go;
    // with no name, none, or the file's first PROTO when firstProto is set.
    bool forProto = false;
    std::string proto;
    bool firstProto = false;
};

enum class Outcome {
    Missing,     // no file found
    Refused,     // said and counted
    NoProto,     // the file defines none to take (nothing read)
    Unreadable,  // the engine could not read it
    Read,
};
struct Included {
    Outcome outcome = Outcome::Missing;
    std::string path;              // canonical
    SoVRMLGroup* world = nullptr;  // read, unreferenced (not for a PROTO)
    std::string protoName;         // the PROTO looked for
    SoProto* proto = nullptr;      // found (the engine takes its own reference)
};

// The guarded read of a world named from inside another: the file search
// (stat-based), its canonical path, the checks (a world being read, depth,
// budgets, the scan), then the read, from its text without the dropped
// declarations when there are some.
Included readIncluded(SoInput* in, const Include& include)
{
    Included result;
    std::string found;
    for (size_t i = 0; i < include.files.size() && found.empty(); ++i)
        found = arVrmlFindFile(include.files[i].c_str());
    if (found.empty()) return result;
    result.path = canonical(found.c_str());
    int depth = 0;
    WorldScan scan;
    const Refusal refusal = includeRefusal(result.path, &depth, &scan);
    if (!refusal.why.empty()) {
        sayRefused(in, include.kind, include.url, refusal);
        result.outcome = Outcome::Refused;
        return result;
    }
    const std::string& wanted = result.protoName =
        include.proto.empty() && include.firstProto ? scan.firstProto : include.proto;
    if (include.firstProto && wanted.empty()) {
        result.outcome = Outcome::NoProto;
        return result;
    }

    result.outcome = Outcome::Unreadable;
    SoInput input;
    std::string text;
    const std::string& path = result.path;
    const bool rewritten = !scan.drops.empty();
    if (rewritten) {
        warnDrops(path.c_str(), scan);
        if (!textWithoutDrops(path.c_str(), scan, &text)) return result;
        input.setBuffer(text.data(), text.size());
        SoInput::addDirectoryFirst(folderOf(path).c_str());
    } else if (!input.openFile(path.c_str(), TRUE)) {
        return result;
    }
    reading.push_back({path, depth, rewritten ? path : ""});
    SoVRMLGroup* world = arVrmlGuardRead(&input);
    reading.pop_back();
    if (rewritten) SoInput::removeDirectory(folderOf(path).c_str());
    if (world == nullptr) return result;
    result.outcome = Outcome::Read;
    if (!include.forProto) {
        result.world = world;
        return result;
    }
    if (!wanted.empty()) {
        SoProto* proto = input.findProto(SbName(wanted.c_str()));
        if (proto == nullptr) proto = SoProto::findProto(SbName(wanted.c_str()));
        if (proto != nullptr) proto->ref();  // the input lets its own go
        result.proto = proto;
    }
    world->ref();
    world->unref();
    if (result.proto != nullptr)
        result.proto->unrefNoDelete();  // the engine takes its own reference
    return result;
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
        const std::string name = hash != std::string::npos ? url.substr(hash + 1) : "";
        const int refusedBefore = refusals;
        const Included got = readIncluded(
            in, {"EXTERNPROTO", url, {localPath(file), localPath(file) + ".gz"}, true, name, true});
        switch (got.outcome) {
            case Outcome::Missing:
                skip(url, "no such file");
                continue;
            case Outcome::Refused:
                ++protoRefusals;
                return nullptr;
            case Outcome::NoProto:
                skip(url, "it defines no PROTO");
                continue;
            case Outcome::Unreadable:
            case Outcome::Read:
                break;
        }
        proto = got.proto;
        if (proto == nullptr && refusals > refusedBefore) return nullptr;  // said inside
        if (proto == nullptr)
            skip(url, got.outcome == Outcome::Unreadable
                          ? "it cannot be read"
                          : "no PROTO \"" + got.protoName + "\" in it");
        from = url;
    }
    if (proto == nullptr && skipped.empty()) skipped = "it names no URL";
    if (!skipped.empty()) {
        if (proto != nullptr)
            std::fprintf(messages,
                         "The world \"%s\", line %d: EXTERNPROTO read from \"%s\"; skipped %s.\n",
                         world.c_str(), line, from.c_str(), skipped.c_str());
        else
            std::fprintf(messages, "The world \"%s\", line %d: EXTERNPROTO is not defined: %s.\n",
                         world.c_str(), line, skipped.c_str());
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
        const Included got = readIncluded(in, {"EXTERNPROTO", url, {file}, true, name, false});
        if (got.outcome == Outcome::Refused) {
            ++protoRefusals;
            return nullptr;
        }
        if (got.proto != nullptr) return got.proto;
    }
    return nullptr;
}

// Reads the world an Inline names under the guard, and gives it to the node.
void readInlineWorld(SoVRMLInline* node, SoInput* in)
{
    if (node->url.getNum() < 1 || node->url[0].getLength() == 0) return;
    const std::string url = node->url[0].getString();
    const Included got = readIncluded(in, {"Inline", url, {url}, false, "", false});
    if (got.outcome == Outcome::Missing) sayRefused(in, "Inline", url, {"no such file"});
    if (got.outcome == Outcome::Unreadable) sayRefused(in, "Inline", url, {"cannot be read"});
    if (got.outcome != Outcome::Read) {
        // With data of its own, the node never tries to fetch the URL itself.
        node->setChildData(new SoVRMLGroup);
        return;
    }
    // Scripts inside find their code files beside the file actually read.
    node->setFullURLName(SbString(got.path.c_str()));
    node->setChildData(got.world);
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
    const int depth = arVrmlScanFile(path, limit, lenient, &scan);
    if (depth < 0) {
        std::fprintf(messages, "The world \"%s\" is refused: it is not a readable plain file.\n",
                     path);
        std::fflush(messages);
        return -1;
    }
    const std::string why = arVrmlScanRefusal(scan, depth > limit, false);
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
    return !reading.empty() && !reading.back().shown.empty() ? reading.back().shown.c_str()
                                                             : nullptr;
}

int arVrmlGuardText(SoInput* in)
{
    if (outerText.empty() || reading.size() != 1) return 0;
    in->setBuffer(outerText.data(), outerText.size());
    SoInput::addDirectoryFirst(outerFolder.c_str());
    return 1;
}

void arVrmlGuardSetLenient(int on) { lenient = on != 0; }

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
    const int depth = arVrmlScanFile(path, limit, lenient, &scan);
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
    for (SoVRMLScript* script : scripts) emptyNodeFields(script);
    for (SoVRMLScript* script : scripts) script->unref();
}

std::string arVrmlGuardTextRefusal(const char* text, size_t size, std::string* kept)
{
    const int limit = AR_VRML_MAX_NESTING - nestingUsed();
    WorldScan scan;
    const int depth = arVrmlScanText(text, size, limit, lenient, &scan);
    const std::string why = arVrmlScanRefusal(scan, depth > limit, false);
    if (why.empty() && kept != nullptr && !scan.drops.empty()) {
        kept->assign(text, size);
        arVrmlBlankDrops(scan, kept);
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
