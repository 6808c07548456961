// Every file the overlay opens is looked at first: a pipe or a device would
// block or never end, and a huge file would be read whole.
#pragma once

#include <cstddef>
#include <string>

// Code files of Script nodes are read whole; larger ones are refused.
#define AR_VRML_MAX_CODE_BYTES (4u << 20)

// "" when path names a regular file (links followed), else why not.
std::string arVrmlPlainFileRefusal(const char* path);

// The file the engine's search would find for name (absolute, or relative to
// the engine's search folders, first folder first), found without opening
// anything; "" when there is none.
std::string arVrmlFindFile(const char* name);

// Reads a regular file of at most limit bytes into text; false with why set
// otherwise (also when it grows past limit while being read).
bool arVrmlReadPlainFile(const char* path, size_t limit, std::string* text, std::string* why);
