// Command-line conventions shared by the viewer and every tool: --help prints
// the usage on standard output and ends with 0, --version prints the program
// name and version, mistakes go to standard error and end with 2, and an
// argument that looks like an option is never taken as a file name.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#ifndef QUORVIX_VERSION
#define QUORVIX_VERSION "unknown"
#endif

// An option-looking argument: "-x" or "--x". A lone "-" is not one.
inline bool cliLooksLikeOption(const char* arg)
{
    return arg != nullptr && arg[0] == '-' && arg[1] != '\0';
}

// Answers --help / -h and --version wherever they stand (before a "--").
// Returns the exit status when one was answered, -1 to go on.
inline int cliAnswerStandard(int argc, char** argv, const char* name, const char* usage)
{
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", name, QUORVIX_VERSION);
            return 0;
        }
    }
    return -1;
}

// Prints "name: why" and a pointer to --help on standard error; returns 2.
inline int cliUsageError(const char* name, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", name, why.c_str(), name);
    return 2;
}

// The value after argv[*i] for option argv[*i]: advances *i, or returns null
// when it is missing or looks like an option.
inline const char* cliValue(int argc, char** argv, int* i)
{
    if (*i + 1 >= argc || cliLooksLikeOption(argv[*i + 1])) return nullptr;
    return argv[++*i];
}
