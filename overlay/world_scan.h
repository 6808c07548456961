// One pass over a world's text before the engine reads it: how deep its
// braces and brackets nest, what it costs (text, nodes), and the first text on
// which the engine would lose memory or the stack, with its line and why.
// Read leniently, a Script field declared again is not a fault but a drop: a
// stretch of text to blank out before the engine sees it.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

struct WorldScan {
    int deepLine = 0;        // where the nesting first passed the limit
    int faultLine = 0;       // where the first text stands that the engine would fail on (0: none)
    std::string fault;       // what stands there, said after "line N"
    long long bytes = 0;     // text read (after gzip)
    long long nodes = 0;     // nodes, with the copies PROTO instances make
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

// Scans a world file (plain or gzip), stopping once the nesting passes limit.
// Returns the deepest nesting seen (limit + 1 when it passed), or -1 when the
// file cannot be read or is no regular file.
int arVrmlScanFile(const char* path, int limit, bool lenient, WorldScan* scan);
// The same for text in memory (no file header is looked at).
int arVrmlScanText(const char* text, size_t size, int limit, bool lenient, WorldScan* scan);

// Why a scanned world is refused, or "" when it is not. A world read from
// inside another says "of it" and counts the nesting of the worlds around it.
std::string arVrmlScanRefusal(const WorldScan& scan, bool tooDeep, bool inner);

// Blanks the scan's drops out of text (the text it scanned), keeping lines.
void arVrmlBlankDrops(const WorldScan& scan, std::string* text);
