// Limits on what a world file may ask of the engine, checked before the engine
// reads it. The engine reads nesting and Inlines recursively on the caller's
// stack, so a deep or self-including world would otherwise end the process.
//
//  - Nesting: a world whose braces and brackets (outside strings and comments)
//    nest deeper than AR_VRML_MAX_NESTING levels, counted together with the
//    worlds that inline it, is refused with a message naming file and line.
//  - Inline and EXTERNPROTO: one naming a world that is already being read
//    (the world includes itself, directly or through others), or including
//    worlds deeper than AR_VRML_MAX_INLINE_DEPTH, or naming no plain file, is
//    refused there: an Inline stays empty, an EXTERNPROTO is not defined, the
//    rest of the world loads, and one message names the file and line.
//  - Textures: an ImageTexture whose picture declares more than
//    AR_VRML_MAX_TEXTURE_SIDE pixels on a side is refused from its header,
//    one that is no regular file (a pipe, a device) before anything opens it.
//  - Budgets: a world passing AR_VRML_MAX_WORLD_BYTES of text or
//    AR_VRML_MAX_NODES nodes is refused; an Inline or EXTERNPROTO that would
//    take the worlds read together past them, or past AR_VRML_MAX_INCLUDES
//    reads, is refused there.
//  - Open Inventor: the engine also reads Inventor files (and VRML 1.0 as
//    Inventor), whose File, Texture2, shader and similar nodes open files of
//    their own and whose shapes get none of the checks VRML97 shapes get; such
//    a file, or a world using a node the engine knows only from Inventor, is
//    refused.
//  - Script fields: a world in which a Script declares a field name twice
//    (its own url, directOutput and mustEvaluate included) is refused like a
//    deep one, as an Inline or as a whole: the engine keeps the first field
//    and never frees the second. Read leniently, the repeat is dropped from
//    the text before the engine reads it, with one warning naming it.
//  - Field connections: a word starting with "=" (a DEF or USE name aside),
//    which the engine reads as a field connection that VRML97 does not have,
//    is refused the same way: a connection it cannot read loses its node.
//  - A node used inside itself (DEF A Group { children USE A }), which the
//    engine would walk without end, is refused the same way; a Script may
//    name the nodes it stands in. So is a PROTO used inside its own
//    definition, which the engine would copy without end.
// The rules on a world's text are the scanner's (overlay/world_scan.h); the
// guard applies them to each world read and adds those of the worlds around it.
// Messages go to the stream given to arVrmlGuardBegin. Single-threaded.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>

class SoField;
class SoInput;
class SoNode;

#define AR_VRML_MAX_NESTING 1000
#define AR_VRML_MAX_INLINE_DEPTH 16
#define AR_VRML_MAX_TEXTURE_SIDE 8192
// Budgets of one world with everything it includes: text (after gzip), nodes
// (with the copies PROTO instances make) and Inline/EXTERNPROTO reads.
#define AR_VRML_MAX_WORLD_BYTES (64LL << 20)
#define AR_VRML_MAX_NODES 50000
#define AR_VRML_MAX_INCLUDES 1000

// Installs the Inline and texture checks into the engine (after it started).
void arVrmlGuardInstall(void);

// 1: worlds read after this as the common VRML97 browsers read them. An
// EXTERNPROTO tries its URLs in order, skipping those naming nothing local
// (URNs, network addresses, missing files; "P.wrl" may be "P.wrl.gz"), takes
// "#Name" or else the file's first PROTO, and says in one message what it
// skipped; a Script field declared again is dropped with a warning.
// 0 (the default): an EXTERNPROTO reads its first local file and needs
// "#Name"; a repeated Script field refuses the world.
void arVrmlGuardSetLenient(int on);

// Checks the world at path and, when it passes, marks it as being read until
// arVrmlGuardEnd. Returns 0, or -1 after printing why on err.
int arVrmlGuardBegin(const char* path, FILE* err);
// Reads a whole world from in (the engine's readAllVRML); after a failed
// read, frees the Scripts it made that keep themselves alive by naming
// themselves.
class SoInput;
class SoVRMLGroup;
SoVRMLGroup* arVrmlGuardRead(SoInput* in);

// Line of the reader's current position, from its location text (0 when unknown).
int arVrmlInputLine(const SoInput* in);
// Lets go of the guard's own watches before the engine stops.
void arVrmlGuardFinish(void);

// Ends the read begun last; the number of refusals reported during it (the
// engine may then fail the whole read, which needs no further message).
int arVrmlGuardEnd(void);
// Points in at the world's text without what the guard dropped, when it
// dropped anything from the world begun last (the outermost): returns 1 then,
// and the text stays valid until arVrmlGuardEnd; 0 to read the file itself.
int arVrmlGuardText(SoInput* in);
// The file whose rewritten text the engine is reading now, or null: the
// engine calls it "<memory>" in its messages.
const char* arVrmlGuardTextName(void);

// 1 when an engine message only repeats a refusal just reported (drop it).
int arVrmlGuardEchoOfRefusal(const char* engineMessage);

// Why VRML text made while a world runs (a script's createVrmlFromString)
// is refused by the same checks as a world file, or "" when it may be read.
// Read leniently, text without its repeated Script fields goes to *kept when
// there were some (untouched otherwise).
std::string arVrmlGuardTextRefusal(const char* text, size_t size, std::string* kept = nullptr);

// The node that would come to hold itself if field took the nodes value holds
// (field's own node, or one it sends to by ROUTE), or null. A script may not
// make such a loop: the engine would walk it without end. A Script's own
// fields are never walked, so they may name any node.
SoNode* arVrmlGuardLoopingNode(const SoField& field, const SoField& value);

// Empties the node fields of every Script the world holds (Inline contents
// included), before it is let go: a Script may name the nodes it stands in,
// or itself, and those loops of references would keep the world's memory.
void arVrmlGuardRelease(SoNode* world);

// Deepest nesting of braces and brackets in the world file at path (plain or
// gzip), or -1 when it cannot be read or is no regular file. Stops at limit + 1 and then sets *line
// to the line where limit was exceeded.
int arVrmlNestingDepth(const char* path, int limit, int* line);
