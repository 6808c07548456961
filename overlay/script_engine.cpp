#include "overlay/script_engine.h"

#include "overlay/file_check.h"
#include "overlay/script_types.h"
#include "overlay/world_guard.h"

#include "duktape.h"

#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/SoPath.h>
#include <Inventor/actions/SoSearchAction.h>
#include <Inventor/errors/SoDebugError.h>
#include <Inventor/engines/SoNodeEngine.h>
#include <Inventor/fields/SoSFTime.h>
#include <Inventor/lists/SoFieldList.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/sensors/SoFieldSensor.h>
#include <Inventor/sensors/SoOneShotSensor.h>
#include <Inventor/VRMLnodes/SoVRMLGroup.h>
#include <Inventor/VRMLnodes/SoVRMLInline.h>
#include <Inventor/VRMLnodes/SoVRMLScript.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// A script call that runs longer is abandoned: the world has a frame to draw.
constexpr double kCallLimitSeconds = 0.050;
// Building a script's environment (our code, not the script's) is not held to it.
constexpr double kSetUpLimitSeconds = 2.0;
// Heap of one script, Duktape's own tables included (about 0.5 MB).
constexpr size_t kMemoryLimitBytes = 32u << 20;
// Nodes a script may make and hold, and the text it may make them from: the
// reader's time and the nodes' memory are outside the limits above.
constexpr size_t kNodeLimit = 100000;
constexpr size_t kVrmlTextLimit = 1u << 20;

struct ScriptContext;

}  // namespace

struct arVrmlScriptWorld {
    std::string path;
    std::string folder;  // with a trailing slash, or empty
    FILE* out;
    FILE* err;
    SoNode* root;
    std::vector<std::unique_ptr<ScriptContext>> scripts;
};

namespace {

std::vector<arVrmlScriptWorld*> attachedWorlds;
std::unordered_map<SoVRMLScript*, ScriptContext*> contextOfNode;
double frameRate = 0.0;
double lastFrameTime = 0.0;

// Processor time of this thread: a busy machine that holds the viewer back
// does not count against a script.
double now()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double worldTime()
{
    const SoSFTime* realTime = static_cast<const SoSFTime*>(SoDB::getGlobalField("realTime"));
    return realTime ? realTime->getValue().getValue() : 0.0;
}

// Field names as the routes and scripts of a world say them: an exposed
// field's events are also named set_x and x_changed.
std::string baseName(const char* name, bool in)
{
    const std::string n = name;
    if (in && n.compare(0, 4, "set_") == 0) return n.substr(4);
    if (!in && n.size() > 8 && n.compare(n.size() - 8, 8, "_changed") == 0)
        return n.substr(0, n.size() - 8);
    return n;
}
SoField* fieldForReading(SoNode* node, const char* name)
{
    SoField* field = node->getField(name);
    if (field == nullptr) field = node->getEventOut(name);
    if (field == nullptr) field = node->getField(baseName(name, false).c_str());
    return field;
}
SoField* fieldForWriting(SoNode* node, const char* name)
{
    SoField* field = node->getEventIn(name);
    if (field == nullptr) field = node->getField(name);
    if (field == nullptr) field = node->getField(baseName(name, true).c_str());
    return field;
}
// Interpolators and other node engines send through engine outputs.
bool hasOutput(SoNode* node, const char* name)
{
    if (fieldForReading(node, name) != nullptr) return true;
    if (!node->isOfType(SoNodeEngine::getClassTypeId())) return false;
    SoNodeEngine* engine = static_cast<SoNodeEngine*>(node);
    return engine->getOutput(name) != nullptr ||
           engine->getOutput(baseName(name, false).c_str()) != nullptr;
}

struct ScriptContext : scripttypes::NodeTable {
    arVrmlScriptWorld* world;
    SoVRMLScript* node;
    std::string name;        // DEF name, or empty
    std::string folder;      // where its code files are, with a trailing slash
    std::string sourceName;  // .js file, or empty for inline code
    std::string source;
    duk_context* ctx = nullptr;
    bool stopped = false;
    int busy = 0;  // calls of this context on the C++ stack

    size_t used = 0;
    bool memoryExhausted = false;
    bool reporting = false;  // reading a fault may take memory past the limit
    double deadline = 0.0;   // 0: no call running
    size_t sinceClock = 0;   // allocation weight since the allocator last read the clock
    bool timedOut = false;

    std::vector<SoNode*> nodes;  // referenced; a node's id is its index + 1
    std::unordered_map<SoNode*, double> ids;
    std::vector<std::unique_ptr<SoFieldSensor>> eventSensors;
    std::vector<SoField*> pendingEvents;
    std::unordered_map<SoField*, double> sentAt;  // eventOut -> timestamp of its last event
    SoOneShotSensor processSensor;

    ScriptContext(arVrmlScriptWorld* w, SoVRMLScript* n)
        : world(w), node(n), processSensor(&ScriptContext::processLater, this)
    {
        node->ref();
        name = node->getName().getString();
        contextOfNode[node] = this;
    }
    ~ScriptContext() override
    {
        eventSensors.clear();
        processSensor.unschedule();
        if (ctx != nullptr) duk_destroy_heap(ctx);
        for (SoNode* n : nodes) n->unref();
        contextOfNode.erase(node);
        node->unref();
    }

    double idOf(SoNode* n) override
    {
        auto it = ids.find(n);
        if (it != ids.end()) return it->second;
        n->ref();
        nodes.push_back(n);
        return ids[n] = double(nodes.size());
    }
    SoNode* nodeOf(double id) override
    {
        const size_t i = size_t(id);
        return (id >= 1 && double(i) == id && i <= nodes.size()) ? nodes[i - 1] : nullptr;
    }

    static void processLater(void* self, SoSensor*);
};

// Hidden key (Duktape's 0xff prefix) of the context's pointer in the global stash.
const char kContextKey[] =
    "\xff"
    "context";

ScriptContext* contextOf(duk_context* ctx)
{
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kContextKey);
    ScriptContext* context = static_cast<ScriptContext*>(duk_get_pointer(ctx, -1));
    duk_pop_2(ctx);
    return context;
}

// ---------------------------------------------------------------------------
// Heap with a cap, and the time limit Duktape polls while a script runs.

struct alignas(std::max_align_t) BlockHeader {
    size_t size;
};

// Natives that copy long arrays or strings (slice, JSON.stringify ...) run
// long between the engine's own clock checks. Their allocations read the
// clock too, every 64 KB or 64 blocks, and a call past its time gets no more
// memory: the engine then ends it with an error, reported as a timeout.
bool pastDeadline(ScriptContext* c, size_t size)
{
    if (c->deadline == 0.0 || c->reporting) return false;
    c->sinceClock += size + 1024;
    if (c->sinceClock < 65536) return false;
    c->sinceClock = 0;
    if (now() < c->deadline) return false;
    c->timedOut = true;
    return true;
}

void* heapAlloc(void* udata, duk_size_t size)
{
    ScriptContext* c = static_cast<ScriptContext*>(udata);
    if (c->used + size > kMemoryLimitBytes && !c->reporting) {
        c->memoryExhausted = true;
        return nullptr;
    }
    if (pastDeadline(c, size)) return nullptr;
    BlockHeader* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (block == nullptr) return nullptr;
    block->size = size;
    c->used += size;
    return block + 1;
}

void heapFree(void* udata, void* ptr)
{
    if (ptr == nullptr) return;
    BlockHeader* block = static_cast<BlockHeader*>(ptr) - 1;
    static_cast<ScriptContext*>(udata)->used -= block->size;
    std::free(block);
}

void* heapRealloc(void* udata, void* ptr, duk_size_t size)
{
    if (ptr == nullptr) return heapAlloc(udata, size);
    if (size == 0) {
        heapFree(udata, ptr);
        return nullptr;
    }
    ScriptContext* c = static_cast<ScriptContext*>(udata);
    BlockHeader* block = static_cast<BlockHeader*>(ptr) - 1;
    const size_t old = block->size;
    if (c->used - old + size > kMemoryLimitBytes && !c->reporting) {
        c->memoryExhausted = true;
        return nullptr;
    }
    if (pastDeadline(c, size)) return nullptr;
    BlockHeader* grown = static_cast<BlockHeader*>(std::realloc(block, sizeof(BlockHeader) + size));
    if (grown == nullptr) return nullptr;
    grown->size = size;
    c->used = c->used - old + size;
    return grown + 1;
}

// Reached only when an error escapes every protected call, which the engine
// never lets happen; Duktape allows no return from here.
void heapFatal(void* udata, const char* message)
{
    const ScriptContext* c = static_cast<const ScriptContext*>(udata);
    std::fprintf(c->world->err, "World \"%s\": the script engine failed: %s\n",
                 c->world->path.c_str(), message ? message : "");
    std::fflush(c->world->err);
    std::abort();
}

}  // namespace

extern "C" int arVrmlScriptTimedOut(void* udata)
{
    ScriptContext* c = static_cast<ScriptContext*>(udata);
    if (c == nullptr || c->deadline == 0.0 || now() < c->deadline) return 0;
    c->timedOut = true;
    return 1;
}

namespace {

// ---------------------------------------------------------------------------
// Faults: one message naming the world, the Script node and the line; then the
// script stops and the rest of the world goes on.

// Line in the world file of line `line` of inline code, found by its text.
int worldLine(const ScriptContext& c, int line)
{
    std::ifstream in(c.world->path);
    if (!in) return 0;
    std::stringstream text;
    text << in.rdbuf();
    const std::string file = text.str();
    const size_t colon = c.source.find_first_not_of(" \t\r\n");
    const std::string firstLine = c.source.substr(colon == std::string::npos ? 0 : colon, 40);
    const size_t at = firstLine.empty() ? std::string::npos
                                        : file.find(firstLine.substr(0, firstLine.find('\n')));
    if (at == std::string::npos) return 0;
    const int codeStart = int(std::count(file.begin(), file.begin() + long(at), '\n')) + 1;
    const int skipped = int(std::count(
        c.source.begin(), c.source.begin() + long(colon == std::string::npos ? 0 : colon), '\n'));
    return codeStart + line - 1 - skipped;
}

void report(ScriptContext& c, int line, const std::string& what, const char* consequence)
{
    std::string where = "World \"" + c.world->path + "\", Script \"" +
                        (c.name.empty() ? "(unnamed)" : c.name) + "\"";
    if (!c.sourceName.empty()) where += " (" + c.sourceName + ")";
    if (line > 0) {
        const int inWorld = c.sourceName.empty() ? worldLine(c, line) : line;
        where += ", line " + std::to_string(inWorld > 0 ? inWorld : line);
        if (c.sourceName.empty() && inWorld <= 0) where += " of its code";
    }
    std::fprintf(c.world->err, "%s: %s; %s.\n", where.c_str(), what.c_str(), consequence);
    std::fflush(c.world->err);
}

void stop(ScriptContext& c)
{
    c.stopped = true;
    c.eventSensors.clear();
    c.pendingEvents.clear();
    c.processSensor.unschedule();
    // The heap goes now unless a call of this script is still on the stack.
    if (c.busy == 0 && c.ctx != nullptr) {
        duk_destroy_heap(c.ctx);
        c.ctx = nullptr;
    }
}

struct ErrorInfo {
    std::string fileName;  // of the script's code
    int line = 0;
    std::string message = "error";
};

// Line and text of the error at index 0. A thrown value may be any object,
// with getters that throw: this runs protected.
duk_ret_t describeError(duk_context* ctx, void* data)
{
    ErrorInfo* info = static_cast<ErrorInfo*>(data);
    if (duk_is_object(ctx, 0)) {
        // Errors raised by the engine's natives carry a C line: take the
        // innermost frame of the script from the stack instead.
        duk_get_prop_string(ctx, 0, "fileName");
        const bool ours = duk_is_string(ctx, -1) && info->fileName == duk_get_string(ctx, -1);
        duk_get_prop_string(ctx, 0, ours ? "lineNumber" : "stack");
        if (ours) {
            info->line = duk_is_number(ctx, -1) ? duk_get_int(ctx, -1) : 0;
        } else if (const char* stack = duk_get_string(ctx, -1)) {
            const std::string frame = "(" + info->fileName + ":";
            if (const char* at = std::strstr(stack, frame.c_str()))
                info->line = std::atoi(at + frame.size());
        }
    }
    info->message = duk_safe_to_string(ctx, 0);
    return 0;
}

// Reports the error on top of the stack (from a call of what) and stops the script.
void fault(ScriptContext& c, const char* what)
{
    ErrorInfo info;
    info.fileName = c.sourceName.empty() ? "inline" : c.sourceName;
    const bool timedOut = c.timedOut;
    c.reporting = true;
    c.deadline = now() + kCallLimitSeconds;
    duk_safe_call(c.ctx, describeError, &info, 1, 1);
    duk_pop(c.ctx);
    c.deadline = 0.0;
    c.reporting = false;
    std::string text;
    // Duktape retries a failed allocation after collecting garbage: only a
    // call that ended in an allocation error ran out of memory.
    if (c.memoryExhausted && info.message.find("alloc") != std::string::npos) {
        text = std::string("running ") + what + ", the script used more than " +
               std::to_string(kMemoryLimitBytes >> 20) + " MB";
    } else if (timedOut) {
        text = std::string(what) + " ran longer than " +
               std::to_string(int(kCallLimitSeconds * 1000)) + " ms";
    } else {
        text = std::string(what) + ": " + info.message;
    }
    report(c, info.line, text, "the script is stopped");
    stop(c);
}

// Runs body(ctx) protected, with the call's time limit; false after a fault.
bool run(ScriptContext& c, const char* what, duk_safe_call_function body, void* data = nullptr,
         double limit = kCallLimitSeconds)
{
    if (c.stopped || c.ctx == nullptr) return false;
    const double previousDeadline = c.deadline;
    c.deadline = now() + limit;
    c.timedOut = false;
    c.memoryExhausted = false;
    ++c.busy;
    const duk_int_t rc = duk_safe_call(c.ctx, body, data, 0, 1);
    --c.busy;
    c.deadline = previousDeadline;
    if (rc != DUK_EXEC_SUCCESS) {
        fault(c, what);
        return false;
    }
    duk_pop(c.ctx);
    return true;
}

// ---------------------------------------------------------------------------
// Events.

// Sends the eventOuts the last call assigned (or changed in place), each at
// most once per timestamp.
duk_ret_t flushOutputs(duk_context* ctx, void*)
{
    ScriptContext* c = contextOf(ctx);
    const double time = worldTime();
    duk_get_global_string(ctx, "__takeOutputs");
    duk_call(ctx, 0);
    const duk_size_t n = duk_get_length(ctx, -1);
    for (duk_size_t i = 0; i < n; ++i) {
        duk_get_prop_index(ctx, -1, duk_uarridx_t(i));
        duk_get_prop_string(ctx, -1, "name");
        const char* name = duk_get_string(ctx, -1);
        SoField* field = name ? c->node->getEventOut(name) : nullptr;
        if (field == nullptr && name != nullptr) field = c->node->getField(name);
        duk_pop(ctx);
        auto sent = field ? c->sentAt.find(field) : c->sentAt.end();
        if (field != nullptr && (sent == c->sentAt.end() || sent->second != time)) {
            duk_get_prop_string(ctx, -1, "assigned");
            const bool assigned = duk_to_boolean(ctx, -1);
            duk_pop(ctx);
            duk_get_prop_string(ctx, -1, "value");
            bool looped = false;
            if (assigned) {
                if (scripttypes::read(ctx, -1, *field, *c, &looped)) c->sentAt[field] = time;
            } else {
                // Read and perhaps changed in place: sent when its value differs.
                SoField* scratch = static_cast<SoField*>(field->getTypeId().createInstance());
                if (scratch != nullptr) {
                    scratch->setContainer(nullptr);
                    if (scripttypes::read(ctx, -1, *scratch, *c) && !scratch->isSame(*field)) {
                        looped = arVrmlGuardLoopingNode(*field, *scratch) != nullptr;
                        if (!looped) {
                            field->copyFrom(*scratch);
                            c->sentAt[field] = time;
                        }
                    }
                    delete scratch;
                }
            }
            if (looped)
                return duk_error(ctx, DUK_ERR_TYPE_ERROR, "%s: a node would hold itself", name);
            duk_pop(ctx);
        }
        duk_pop(ctx);
    }
    return 0;
}

struct Call {
    ScriptContext* context;
    const char* function;
    SoField* value;  // with timestamp, the arguments; null for none
    double timestamp;
};

// Calls the global function of the call's name when the script defines it.
duk_ret_t callIfDefined(duk_context* ctx, void* data)
{
    const Call* call = static_cast<const Call*>(data);
    duk_get_global_string(ctx, call->function);
    if (!duk_is_function(ctx, -1)) return 0;
    if (call->value == nullptr) {
        duk_call(ctx, 0);
        return 0;
    }
    scripttypes::push(ctx, *call->value, *call->context);
    duk_push_number(ctx, call->timestamp);
    duk_call(ctx, 2);
    return 0;
}

bool callFunction(ScriptContext& c, const char* function, SoField* value, double timestamp)
{
    Call call{&c, function, value, timestamp};
    const std::string what = std::string(function) + "()";
    return run(c, what.c_str(), callIfDefined, &call);
}

void process(ScriptContext& c)
{
    if (c.stopped || c.ctx == nullptr || c.pendingEvents.empty()) return;
    const double timestamp = worldTime();
    std::vector<SoField*> events;
    events.swap(c.pendingEvents);
    for (SoField* field : events) {
        SbName name;
        c.node->getFieldName(field, name);
        if (!callFunction(c, name.getString(), field, timestamp)) return;
    }
    if (!callFunction(c, "eventsProcessed", nullptr, 0.0)) return;
    run(c, "sending its eventOuts", flushOutputs);
}

void ScriptContext::processLater(void* self, SoSensor*)
{
    process(*static_cast<ScriptContext*>(self));
}

void eventArrived(void* data, SoSensor* sensor)
{
    ScriptContext* c = static_cast<ScriptContext*>(data);
    SoField* field = static_cast<SoFieldSensor*>(sensor)->getAttachedField();
    if (c->stopped || field == nullptr) return;
    if (std::find(c->pendingEvents.begin(), c->pendingEvents.end(), field) ==
        c->pendingEvents.end())
        c->pendingEvents.push_back(field);
    if (!c->processSensor.isScheduled()) c->processSensor.schedule();
}

// ---------------------------------------------------------------------------
// The Browser object and the engine's natives.

void attachNewScripts(arVrmlScriptWorld* world, SoNode* root);

duk_ret_t browserPrint(duk_context* ctx)
{
    ScriptContext* c = contextOf(ctx);
    const duk_idx_t n = duk_get_top(ctx);
    for (duk_idx_t i = 0; i < n; ++i)
        std::fprintf(c->world->out, "%s%s", i ? " " : "", duk_safe_to_string(ctx, i));
    std::fprintf(c->world->out, "\n");
    std::fflush(c->world->out);
    return 0;
}

duk_ret_t browserTime(duk_context* ctx)
{
    duk_push_number(ctx, worldTime());
    return 1;
}

duk_ret_t browserFrameRate(duk_context* ctx)
{
    duk_push_number(ctx, frameRate);
    return 1;
}

duk_ret_t browserWorldUrl(duk_context* ctx)
{
    duk_push_string(ctx, contextOf(ctx)->world->path.c_str());
    return 1;
}

// Reads VRML text made by a script, under the same checks as a world file:
// the group read (referenced), or null with why in the buffer. Nothing of C++
// may be alive when the script's error is raised, which skips destructors.
SoVRMLGroup* readVrmlText(const char* vrml, size_t length, char* why, size_t whySize)
{
    std::string kept;
    const std::string refusal = arVrmlGuardTextRefusal(vrml, length, &kept);
    if (!refusal.empty()) {
        std::snprintf(why, whySize, "%s", refusal.c_str());
        return nullptr;
    }
    if (!kept.empty()) {
        vrml = kept.data();
        length = kept.size();
    }
    // The reader hands back a lone grouping node itself rather than a group
    // holding it: a last node of our own keeps the top level a list.
    const std::string text = std::string("#VRML V2.0 utf8\n") + std::string(vrml, length) +
                             "\nWorldInfo { title \"end of string\" }\n";
    SoInput input;
    input.setBuffer(text.data(), text.size());
    SoVRMLGroup* group = arVrmlGuardRead(&input);
    if (group == nullptr) {
        std::snprintf(why, whySize, "the text is not VRML97");
        return nullptr;
    }
    group->ref();
    return group;
}

duk_ret_t browserCreateVrml(duk_context* ctx)
{
    ScriptContext* c = contextOf(ctx);
    duk_size_t length = 0;
    const char* vrml = duk_safe_to_lstring(ctx, 0, &length);
    if (length > kVrmlTextLimit)
        return duk_error(ctx, DUK_ERR_RANGE_ERROR, "createVrmlFromString: text over 1 MB");
    if (c->nodes.size() > kNodeLimit)
        return duk_error(ctx, DUK_ERR_RANGE_ERROR, "createVrmlFromString: over 100000 nodes made");
    char why[256] = "";
    SoVRMLGroup* group = readVrmlText(vrml, length, why, sizeof why);
    if (group == nullptr)
        return duk_error(ctx, DUK_ERR_SYNTAX_ERROR, "createVrmlFromString: %s", why);
    duk_get_global_string(ctx, "__wrap");
    duk_push_string(ctx, "MFNode");
    duk_idx_t array = duk_push_array(ctx);
    for (int i = 0; i + 1 < group->getNumChildren(); ++i) {
        duk_push_number(ctx, c->idOf(group->getChild(i)));
        duk_put_prop_index(ctx, array, duk_uarridx_t(i));
    }
    attachNewScripts(c->world, group);
    group->unref();
    duk_call(ctx, 2);
    return 1;
}

SoNode* nodeArgument(duk_context* ctx, duk_idx_t index)
{
    ScriptContext* c = contextOf(ctx);
    SoNode* node = nullptr;
    if (duk_is_object(ctx, index)) {
        duk_get_prop_string(ctx, index, "__id");
        node = c->nodeOf(duk_get_number_default(ctx, -1, 0));
        duk_pop(ctx);
    }
    if (node == nullptr)
        duk_error(ctx, DUK_ERR_TYPE_ERROR, "argument %d is not a node", int(index) + 1);
    return node;
}

duk_ret_t browserRoute(duk_context* ctx)
{
    SoNode* from = nodeArgument(ctx, 0);
    const char* eventOut = duk_require_string(ctx, 1);
    SoNode* to = nodeArgument(ctx, 2);
    const char* eventIn = duk_require_string(ctx, 3);
    if (!hasOutput(from, eventOut) || fieldForWriting(to, eventIn) == nullptr)
        return duk_error(ctx, DUK_ERR_TYPE_ERROR, "no route from %s to %s", eventOut, eventIn);
    if (duk_get_current_magic(ctx) == 1)
        SoDB::createRoute(from, eventOut, to, eventIn);
    else
        SoDB::removeRoute(from, eventOut, to, eventIn);
    return 0;
}

duk_ret_t nodeFieldGet(duk_context* ctx)
{
    ScriptContext* c = contextOf(ctx);
    SoNode* node = c->nodeOf(duk_get_number(ctx, 0));
    SoField* field = node ? fieldForReading(node, duk_require_string(ctx, 1)) : nullptr;
    if (field == nullptr) return 0;
    scripttypes::push(ctx, *field, *c);
    return 1;
}

duk_ret_t nodeFieldSet(duk_context* ctx)
{
    ScriptContext* c = contextOf(ctx);
    SoNode* node = c->nodeOf(duk_get_number(ctx, 0));
    const char* name = duk_require_string(ctx, 1);
    SoField* field = node ? fieldForWriting(node, name) : nullptr;
    bool looped = false;
    const bool set = field != nullptr && scripttypes::read(ctx, 2, *field, *c, &looped);
    if (looped) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "%s: a node would hold itself", name);
    duk_push_boolean(ctx, set);
    return 1;
}

duk_ret_t nodeType(duk_context* ctx)
{
    SoNode* node = contextOf(ctx)->nodeOf(duk_get_number(ctx, 0));
    const char* type = node ? node->getTypeId().getName().getString() : "NULL";
    duk_push_string(ctx, std::strncmp(type, "VRML", 4) == 0 ? type + 4 : type);
    return 1;
}

void defineFunction(duk_context* ctx, const char* name, duk_c_function f, duk_idx_t args,
                    int magic = 0)
{
    duk_push_c_function(ctx, f, args);
    duk_set_magic(ctx, -1, magic);
    duk_put_prop_string(ctx, -2, name);
}

// Builds the script's global environment: Browser, the field types, the
// node's fields and eventOuts.
duk_ret_t setUp(duk_context* ctx, void*)
{
    ScriptContext* c = contextOf(ctx);
    duk_push_global_object(ctx);
    defineFunction(ctx, "print", browserPrint, DUK_VARARGS);
    defineFunction(ctx, "__fieldGet", nodeFieldGet, 2);
    defineFunction(ctx, "__fieldSet", nodeFieldSet, 3);
    defineFunction(ctx, "__nodeType", nodeType, 1);
    duk_push_object(ctx);
    defineFunction(ctx, "print", browserPrint, DUK_VARARGS);
    defineFunction(ctx, "getCurrentTime", browserTime, 0);
    defineFunction(ctx, "getCurrentFrameRate", browserFrameRate, 0);
    defineFunction(ctx, "getWorldURL", browserWorldUrl, 0);
    defineFunction(ctx, "createVrmlFromString", browserCreateVrml, 1);
    defineFunction(ctx, "addRoute", browserRoute, 4, 1);
    defineFunction(ctx, "deleteRoute", browserRoute, 4, 0);
    duk_put_prop_string(ctx, -2, "Browser");
    duk_pop(ctx);

    duk_push_boolean(ctx, scripttypes::growArrays);
    duk_put_global_string(ctx, "__growArrays");
    if (!scripttypes::install(ctx)) return duk_throw(ctx);

    // The node's fields and eventOuts as variables.
    SoFieldList fields;
    c->node->getAllFields(fields);
    for (int i = 0; i < fields.getLength(); ++i) {
        SoField* field = fields[i];
        SbName name;
        c->node->getFieldName(field, name);
        if (field == &c->node->url || field == &c->node->directOutput ||
            field == &c->node->mustEvaluate)
            continue;
        const int kind = field->getFieldType();
        if (kind == SoField::EVENTOUT_FIELD) {
            duk_get_global_string(ctx, "__defineEventOut");
            duk_push_string(ctx, name.getString());
            scripttypes::push(ctx, *field, *c);
            duk_call(ctx, 2);
            duk_pop(ctx);
        } else if (kind != SoField::EVENTIN_FIELD) {
            scripttypes::push(ctx, *field, *c);
            duk_put_global_string(ctx, name.getString());
        }
    }

    return 0;
}

// Runs the script's code: its global statements and function definitions.
duk_ret_t runCode(duk_context* ctx, void*)
{
    ScriptContext* c = contextOf(ctx);
    const std::string fileName = c->sourceName.empty() ? "inline" : c->sourceName;
    duk_push_string(ctx, fileName.c_str());
    duk_compile_lstring_filename(ctx, 0, c->source.data(), c->source.size());
    duk_call(ctx, 0);
    duk_pop(ctx);
    return 0;
}

// The script code: inline javascript:/vrmlscript:/ecmascript: text, or a local
// file named relative to the world's folder. Remote code is never fetched.
bool findSource(ScriptContext& c)
{
    const SoMFString& url = c.node->url;
    std::string refused;
    for (int i = 0; i < url.getNum(); ++i) {
        const std::string entry = url[i].getString();
        for (const char* scheme : {"javascript:", "vrmlscript:", "ecmascript:"}) {
            const size_t n = std::strlen(scheme);
            if (entry.size() >= n && strncasecmp(entry.c_str(), scheme, n) == 0) {
                c.source = entry.substr(n);
                c.sourceName.clear();
                return true;
            }
        }
        std::string path = entry;
        if (path.compare(0, 7, "file://") == 0)
            path = path.substr(7);
        else if (path.compare(0, 5, "file:") == 0)
            path = path.substr(5);
        if (path.find("://") != std::string::npos) {
            refused = "its code \"" + entry + "\" is remote, and the overlay fetches nothing";
            continue;
        }
        const size_t dot = path.rfind('.');
        const std::string extension = dot == std::string::npos ? "" : path.substr(dot);
        if (extension != ".js" && extension != ".es") {
            refused = "its code \"" + entry + "\" is not ECMAScript";
            continue;
        }
        if (path[0] != '/') path = c.folder + path;
        // Read with a limit, and never from a pipe or a device.
        std::string text, why;
        if (!arVrmlReadPlainFile(path.c_str(), AR_VRML_MAX_CODE_BYTES, &text, &why)) {
            refused = "its code file \"" + path + "\" cannot be read: " + why;
            continue;
        }
        c.source = std::move(text);
        c.sourceName = entry;
        return true;
    }
    if (!refused.empty()) report(c, 0, refused, "the script does not run");
    return false;
}

void start(ScriptContext& c)
{
    if (!findSource(c)) {
        c.stopped = true;
        return;
    }
    c.ctx = duk_create_heap(heapAlloc, heapRealloc, heapFree, &c, heapFatal);
    if (c.ctx == nullptr) {
        report(c, 0, "no memory for a script engine", "the script does not run");
        c.stopped = true;
        return;
    }
    duk_push_global_stash(c.ctx);
    duk_push_pointer(c.ctx, &c);
    duk_put_prop_string(c.ctx, -2, kContextKey);
    duk_pop(c.ctx);

    if (!run(c, "setting up", setUp, nullptr, kSetUpLimitSeconds) || !run(c, "its code", runCode))
        return;

    // eventIns arrive from now on.
    SoFieldList fields;
    c.node->getAllFields(fields);
    for (int i = 0; i < fields.getLength(); ++i) {
        if (fields[i]->getFieldType() != SoField::EVENTIN_FIELD) continue;
        auto sensor = std::make_unique<SoFieldSensor>(eventArrived, &c);
        sensor->setPriority(0);
        sensor->attach(fields[i]);
        c.eventSensors.push_back(std::move(sensor));
    }
    if (!callFunction(c, "initialize", nullptr, 0.0)) return;
    run(c, "sending its eventOuts", flushOutputs);
}

// Folder of an Inline's file, where the code files of its scripts are.
std::string inlineFolder(SoVRMLInline* inlined, const std::string& parentFolder)
{
    const std::string full = inlined->getFullURLName().getString();
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos) return parentFolder;
    // The engine names the file as it opened it, or relative to the world.
    if (full[0] == '/' || access(full.c_str(), R_OK) == 0) return full.substr(0, slash + 1);
    return parentFolder + full.substr(0, slash + 1);
}

// A search finds scripts inside an Inline, but its path ends at the Inline:
// such contents are searched on their own.
void findScripts(arVrmlScriptWorld* world, SoNode* root, const std::string& folder,
                 std::vector<ScriptContext*>& found, int depth)
{
    SoSearchAction search;
    search.setType(SoVRMLScript::getClassTypeId());
    search.setInterest(SoSearchAction::ALL);
    search.setSearchingAll(TRUE);
    search.apply(root);
    std::vector<SoVRMLInline*> inlines;
    const SoPathList& paths = search.getPaths();
    for (int i = 0; i < paths.getLength(); ++i) {
        SoNode* tail = paths[i]->getTail();
        if (tail->isOfType(SoVRMLInline::getClassTypeId())) {
            SoVRMLInline* inlined = static_cast<SoVRMLInline*>(tail);
            if (std::find(inlines.begin(), inlines.end(), inlined) == inlines.end())
                inlines.push_back(inlined);
            continue;
        }
        if (!tail->isOfType(SoVRMLScript::getClassTypeId())) continue;
        SoVRMLScript* node = static_cast<SoVRMLScript*>(tail);
        if (contextOfNode.count(node) != 0) continue;
        world->scripts.push_back(std::make_unique<ScriptContext>(world, node));
        world->scripts.back()->folder = folder;
        found.push_back(world->scripts.back().get());
    }
    if (depth >= 16) return;
    for (SoVRMLInline* inlined : inlines) {
        if (SoNode* contents = inlined->getChildData())
            findScripts(world, contents, inlineFolder(inlined, folder), found, depth + 1);
    }
}

void attachNewScripts(arVrmlScriptWorld* world, SoNode* root)
{
    std::vector<ScriptContext*> found;
    findScripts(world, root, world->folder, found, 0);
    // All contexts exist before any initialize() sends an event.
    for (ScriptContext* c : found) start(*c);
}

// Coin asks for a script's evaluation after its eventIns changed, and once
// after it is read. Scripts that appear after their world was attached (in an
// Inline, say) start here.
void evaluate(void*, SoVRMLScript* node)
{
    auto it = contextOfNode.find(node);
    if (it != contextOfNode.end()) {
        process(*it->second);
        return;
    }
    for (arVrmlScriptWorld* world : attachedWorlds) {
        attachNewScripts(world, world->root);
        if (contextOfNode.count(node) != 0) return;
    }
}

void clockTicked(void*, SoSensor*)
{
    const double time = worldTime();
    if (time > lastFrameTime && lastFrameTime > 0.0) {
        const double rate = 1.0 / (time - lastFrameTime);
        frameRate = frameRate > 0.0 ? 0.9 * frameRate + 0.1 * rate : rate;
    }
    lastFrameTime = time;
}

// Coin warns once that it has no script language of its own; ours is here.
SoErrorCB* previousWarningHandler = nullptr;
void* previousWarningData = nullptr;
void filterWarning(const SoError* error, void* data)
{
    if (std::strstr(error->getDebugString().getString(), "No script language evaluation engine") !=
        nullptr)
        return;
    if (previousWarningHandler != nullptr) previousWarningHandler(error, data);
}

}  // namespace

void arVrmlScriptsInit(void)
{
    // Once per start of Coin: its error handlers and global fields are new.
    SoVRMLScript::setScriptEvaluateCB(evaluate, nullptr);
    if (SoDebugError::getHandlerCallback() != filterWarning) {
        previousWarningHandler = SoDebugError::getHandlerCallback();
        previousWarningData = SoDebugError::getHandlerData();
        SoDebugError::setHandlerCallback(filterWarning, previousWarningData);
    }
    static SoFieldSensor clock(clockTicked, nullptr);
    clock.detach();
    clock.setPriority(0);
    if (SoField* realTime = SoDB::getGlobalField("realTime")) clock.attach(realTime);
}

arVrmlScriptWorld* arVrmlScriptsAttach(SoNode* root, const char* path, FILE* out, FILE* err)
{
    arVrmlScriptWorld* world = new arVrmlScriptWorld;
    world->path = path ? path : "";
    const size_t slash = world->path.rfind('/');
    world->folder = slash == std::string::npos ? "" : world->path.substr(0, slash + 1);
    world->out = out;
    world->err = err;
    world->root = root;
    attachedWorlds.push_back(world);
    attachNewScripts(world, root);
    return world;
}

void arVrmlScriptsDetach(arVrmlScriptWorld* world)
{
    if (world == nullptr) return;
    for (auto& script : world->scripts) {
        if (!script->stopped && script->ctx != nullptr)
            callFunction(*script, "shutdown", nullptr, 0.0);
        script->stopped = true;
    }
    attachedWorlds.erase(std::remove(attachedWorlds.begin(), attachedWorlds.end(), world),
                         attachedWorlds.end());
    delete world;
}
