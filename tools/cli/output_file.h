// Output files appear whole or not at all: a tool writes to a temporary name
// in the same folder (so the rename cannot cross file systems) and renames it
// over the real name only once everything is written and checked.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

inline std::string cliPartialName(const std::string& path)
{
    return path + ".partial-" + std::to_string(static_cast<long>(getpid()));
}

// Renames partial to path; on failure (or when !ok) the partial file goes.
inline bool cliFinishOutput(const std::string& partial, const std::string& path, bool ok)
{
    if (ok && std::rename(partial.c_str(), path.c_str()) == 0) return true;
    std::remove(partial.c_str());
    return false;
}
