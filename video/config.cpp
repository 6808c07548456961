// Video configuration reader: XML through libxml2 into fixed-size records.
#include "video/config.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "math/input_file.h"

namespace {

// Configurations are a few kilobytes; this leaves ample room for comments.
constexpr long long kConfigFileLimit = 4LL << 20;

// The values follow the field order of arVideoSettings: loop and both flips are 0, the first frame
// may take 5000 ms and later ones 100 ms. A field added or moved there must be matched here.
const arVideoSettings kDefaults = {AR_VIDEO_NEWEST, AR_VIDEO_REALTIME, 0, 0, 0, 5000, 100};

const char* name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// Returns 0 and sets *out for a recognised boolean word.
int parseBool(const char* text, int* out)
{
    // Matching is exact and case-sensitive, so "Yes" is refused and *out stays untouched.
    static const char* const yes[] = {"yes", "true", "1"};
    static const char* const no[] = {"no", "false", "0"};
    for (const char* word : yes)
        if (std::strcmp(text, word) == 0) {
            *out = 1;
            return 0;
        }
    for (const char* word : no)
        if (std::strcmp(text, word) == 0) {
            *out = 0;
            return 0;
        }
    return -1;
}

int parseMs(const char* text, int* out)
{
    // strtol would skip leading blanks and take a sign. Asking for a digit first refuses " 5",
    // "+5" and the empty string.
    if (*text < '0' || *text > '9') return -1;
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // errno catches overflow and *end catches a tail as in "100ms". The range refuses 0 and keeps
    // the cast to int lossless.
    if (errno != 0 || *end != '\0' || value < 1 || value > 600000) return -1;
    *out = static_cast<int>(value);
    return 0;
}

// Applies one settings attribute. Returns 0 when handled, -1 for a bad value
// (with *why filled), 1 when the attribute is not a setting.
int applySetting(const char* key, const char* value, arVideoSettings* s, std::string* why)
{
    int ok = 0;
    if (std::strcmp(key, "mode") == 0) {
        if (std::strcmp(value, "newest") == 0)
            s->mode = AR_VIDEO_NEWEST;
        else if (std::strcmp(value, "every") == 0)
            s->mode = AR_VIDEO_EVERY;
        else
            ok = -1;
        if (ok) *why = "mode must be \"newest\" or \"every\"";
    } else if (std::strcmp(key, "pacing") == 0) {
        if (std::strcmp(value, "realtime") == 0)
            s->pacing = AR_VIDEO_REALTIME;
        else if (std::strcmp(value, "fast") == 0)
            s->pacing = AR_VIDEO_FAST;
        else
            ok = -1;
        if (ok) *why = "pacing must be \"realtime\" or \"fast\"";
    } else if (std::strcmp(key, "loop") == 0 || std::strcmp(key, "flip-vertical") == 0 ||
               std::strcmp(key, "flip-horizontal") == 0) {
        // The key is already known to be one of three, so single characters tell them apart: 'l'
        // starts only "loop", and index 5 of "flip-vertical" is 'v' where "flip-horizontal" has
        // 'h'.
        int* target = key[0] == 'l'   ? &s->loop
                      : key[5] == 'v' ? &s->flipVertical
                                      : &s->flipHorizontal;
        ok = parseBool(value, target);
        if (ok) *why = std::string(key) + " must be yes or no";
    } else if (std::strcmp(key, "timeout-ms") == 0 || std::strcmp(key, "frame-timeout-ms") == 0) {
        ok = parseMs(value, key[0] == 't' ? &s->timeoutMs : &s->frameTimeoutMs);
        if (ok)
            *why = std::string(key) + " must be a whole number of milliseconds from 1 to 600000";
    } else {
        // *why is left alone here, since readSettings knows the element and words this message
        // itself.
        return 1;
    }
    return ok;
}

// Reads the settings attributes of node into *s; "name" is allowed when
// allowName. Returns 0, or -1 with *why filled.
int readSettings(const xmlNode* node, bool allowName, arVideoSettings* s, std::string* why)
{
    // Values go straight into *s, so a bad attribute leaves the earlier ones applied. Callers give
    // up the whole read on -1.
    for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
        const char* key = reinterpret_cast<const char*>(attr->name);
        // Skipped rather than applied: readDocument fetches the name separately with xmlGetProp.
        if (allowName && std::strcmp(key, "name") == 0) continue;
        // The content comes back as a newly allocated string, so it is copied into value and freed
        // before anything can return.
        xmlChar* raw = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr));
        std::string value = raw ? reinterpret_cast<const char*>(raw) : "";
        xmlFree(raw);
        int r = applySetting(key, value.c_str(), s, why);
        if (r == 1) *why = std::string("unknown attribute \"") + key + "\" on <" + name(node) + ">";
        if (r != 0) return -1;
    }
    return 0;
}

// Null gives an empty string. Inner line breaks and tabs each become one space but runs are not
// collapsed: "a\n  b" turns into "a", three spaces, "b".
std::string trimmed(const char* text)
{
    std::string s = text ? text : "";
    const char* space = " \t\r\n";
    size_t first = s.find_first_not_of(space);
    // Text of blanks alone has no first character to keep, and substr would throw on npos.
    if (first == std::string::npos) return std::string();
    size_t last = s.find_last_not_of(space);
    s = s.substr(first, last - first + 1);
    // Newlines inside a long description are only layout.
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return s;
}

// The result is -1 in every case, so callers can report and give up in one return statement. A
// line of 0 means no position is known and is left out of the message.
int fail(const char* path, long line, const std::string& why)
{
    if (line > 0)
        std::fprintf(stderr, "video: %s: line %ld: %s\n", path, line, why.c_str());
    else
        std::fprintf(stderr, "video: %s: %s\n", path, why.c_str());
    return -1;
}

// Stops at the first fault, by which time some sources may already be counted; arVideoConfigRead
// clears that count. The document stays owned by the caller.
int readDocument(const char* path, const xmlDoc* doc, arVideoConfig* config)
{
    const xmlNode* root = xmlDocGetRootElement(doc);
    if (!root || std::strcmp(name(root), "video") != 0)
        return fail(path, root ? xmlGetLineNo(root) : 0, "the root element must be <video>");
    // Settings are layered: built-in values, then those of <video>, then those of each <source>.
    // With timeout-ms 2000 on <video> and 8000 on one source, that source waits 8000 ms and the
    // others 2000.
    arVideoSettings defaults = kDefaults;
    std::string why;
    if (readSettings(root, false, &defaults, &why) != 0) return fail(path, xmlGetLineNo(root), why);

    config->sourceCount = 0;
    for (const xmlNode* node = root->children; node; node = node->next) {
        // The layout between elements also arrives as text nodes, so blank text is passed over and
        // only real text is an error.
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            xmlChar* raw = xmlNodeGetContent(node);
            bool blank = trimmed(reinterpret_cast<const char*>(raw)).empty();
            xmlFree(raw);
            if (!blank) return fail(path, xmlGetLineNo(node), "text outside a <source> element");
            continue;
        }
        if (node->type != XML_ELEMENT_NODE) continue;  // comments, processing instructions
        long line = xmlGetLineNo(node);
        if (std::strcmp(name(node), "source") != 0)
            return fail(path, line, std::string("unknown element <") + name(node) + ">");
        // Tested before the slot is indexed: with a limit of 16, the 17th source is refused
        // instead of written past the array.
        if (config->sourceCount == AR_VIDEO_MAX_SOURCES)
            return fail(path, line,
                        "more than " + std::to_string(AR_VIDEO_MAX_SOURCES) + " sources");
        // xmlNodeGetContent gathers text from nested elements too, so without this loop their text
        // would blend into the description.
        for (const xmlNode* child = node->children; child; child = child->next)
            if (child->type == XML_ELEMENT_NODE)
                return fail(path, xmlGetLineNo(child),
                            "a <source> holds only its description text");

        // The slot is filled in place but counts only once sourceCount is raised at the end of the
        // loop body.
        arVideoSourceConfig* source = &config->sources[config->sourceCount];
        source->settings = defaults;
        if (readSettings(node, true, &source->settings, &why) != 0) return fail(path, line, why);

        xmlChar* rawName = xmlGetProp(node, reinterpret_cast<const xmlChar*>("name"));
        std::string label =
            rawName ? trimmed(reinterpret_cast<const char*>(rawName)) : std::string();
        xmlFree(rawName);
        // The number is the position among all sources, so an unnamed source after a named one
        // becomes "source 2".
        if (label.empty()) label = "source " + std::to_string(config->sourceCount + 1);
        // Sizes are in bytes, and >= leaves room for the terminating zero: 127 bytes is the
        // longest name.
        if (label.size() >= AR_VIDEO_NAME_MAX) return fail(path, line, "source name too long");

        xmlChar* rawText = xmlNodeGetContent(node);
        std::string description = trimmed(reinterpret_cast<const char*>(rawText));
        xmlFree(rawText);
        // Takes off any trailing mix of '!' and spaces, so "videotestsrc ! !" becomes
        // "videotestsrc". A description made of nothing else ends up empty and is refused next.
        while (!description.empty() && (description.back() == '!' || description.back() == ' '))
            description.pop_back();  // the library appends its own "! ..."
        if (description.empty())
            return fail(path, line, "source \"" + label + "\" has no description");
        if (description.size() >= AR_VIDEO_DESCRIPTION_MAX)
            return fail(path, line, "description of source \"" + label + "\" too long");

        // Both lengths were checked above, so neither copy is cut short.
        std::snprintf(source->name, sizeof source->name, "%s", label.c_str());
        std::snprintf(source->description, sizeof source->description, "%s", description.c_str());
        ++config->sourceCount;
    }
    if (config->sourceCount == 0) return fail(path, xmlGetLineNo(root), "no <source> element");
    return 0;
}

}  // namespace

// The parser context must outlive the error report, because the last error is read from it. Past
// its creation, success and failure therefore meet at one exit that frees it.
int arVideoConfigRead(const char* path, arVideoConfig* config)
{
    if (!path || !config) {
        std::fprintf(stderr, "video: no configuration file given\n");
        return -1;
    }
    // Set before the first check that can fail, so the early returns also leave an empty
    // configuration.
    config->sourceCount = 0;
    // Checked first so a missing file gets the system's own reason.
    // Only a regular file of sane size: a FIFO would block the parser.
    char refused[160];
    if (arInputCheck(path, kConfigFileLimit, refused, sizeof refused) < 0)
        return fail(path, 0, refused);

    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return fail(path, 0, "out of memory");
    // NONET keeps the parser from fetching anything over the network. The other two flags silence
    // libxml2's own messages, leaving the single line printed by fail.
    xmlDocPtr doc = xmlCtxtReadFile(ctxt, path, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    int result;
    if (!doc) {
        const xmlError* err = xmlCtxtGetLastError(ctxt);
        std::string why = "malformed XML";
        if (err && err->message) why += ": " + trimmed(err->message);
        result = fail(path, err ? err->line : 0, why);
    } else {
        result = readDocument(path, doc, config);
        xmlFreeDoc(doc);
    }
    xmlFreeParserCtxt(ctxt);
    // A fault in the third source would otherwise leave the first two counted.
    if (result != 0) config->sourceCount = 0;
    return result;
}
