/*
 * Looks at files by stat before opening them, and reads a regular one whole under a size limit.
 * Reading calls the refusal test first and passes its text on as the reason, while the search
 * takes whatever stat finds first, folder by folder, regular or not.
 */
#include "overlay/file_check.h"

#include <Inventor/SbString.h>
#include <Inventor/SoInput.h>
#include <Inventor/lists/SbStringList.h>

#include <sys/stat.h>

#include <cstdio>

std::string arVrmlPlainFileRefusal(const char* path)
{
    struct stat info;
    if (path == nullptr || stat(path, &info) != 0) return "no such file";
    if (!S_ISREG(info.st_mode)) return "it is not a readable plain file";
    return "";
}

std::string arVrmlFindFile(const char* name)
{
    if (name == nullptr || *name == '\0') return "";
    struct stat info;
    // The engine opens each candidate to see whether it is there: stat tells
    // the same without blocking on a pipe.
    if (name[0] == '/') return stat(name, &info) == 0 ? name : "";
    const SbStringList& folders = SoInput::getDirectories();
    for (int i = 0; i < folders.getLength(); ++i) {
        std::string path = folders[i]->getString();
        // A folder may be listed with or without its closing slash.
        if (!path.empty() && path.back() != '/') path += '/';
        path += name;
        if (stat(path.c_str(), &info) == 0) return path;
    }
    return "";
}

bool arVrmlReadPlainFile(const char* path, size_t limit, std::string* text, std::string* why)
{
    *why = arVrmlPlainFileRefusal(path);
    if (!why->empty()) return false;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        *why = "it cannot be opened";
        return false;
    }
    text->clear();
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        // Tested before appending, so text never holds more than limit bytes.
        if (text->size() + got > limit) {
            std::fclose(file);
            text->clear();
            *why = "it is larger than " + std::to_string(limit >> 20) + " MB";
            return false;
        }
        text->append(buffer, got);
    }
    // fread returns 0 at the end and on an error alike; the flag has to be read before fclose.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) *why = "it cannot be read";
    return !failed;
}
