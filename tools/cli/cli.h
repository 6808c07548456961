// Command-line conventions shared by the viewer and every tool: --help prints
// the usage on standard output and ends with 0, --version prints the program
// name and version, mistakes go to standard error and end with 2, and an
// argument that looks like an option is never taken as a file name.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// A negative number ("-5", "-0.5", "-.5"): a value, never an option, so that
// "--width -80" is refused for its sign rather than called missing.
inline bool cliLooksLikeNegativeNumber(const char* arg)
{
    if (arg == nullptr || arg[0] != '-') return false;
    const char* p = arg + 1;
    if (*p == '.') ++p;
    return *p >= '0' && *p <= '9';
}

// The value after argv[*i] for option argv[*i]: advances *i, or returns null
// when it is missing or looks like an option.
inline const char* cliValue(int argc, char** argv, int* i)
{
    if (*i + 1 >= argc) return nullptr;
    const char* next = argv[*i + 1];
    if (cliLooksLikeOption(next) && !cliLooksLikeNegativeNumber(next)) return nullptr;
    return argv[++*i];
}

// Numbers given to options. Each returns true with the value, or false with
// one line for cliUsageError naming the option, the accepted range and the
// text given.
inline bool cliWhole(const std::string& option, const char* text, long low, long high, long* value,
                     std::string* why)
{
    char* end = nullptr;
    errno = 0;
    const long n = text != nullptr ? std::strtol(text, &end, 10) : 0;
    if (text == nullptr || errno != 0 || end == text || *end != '\0' || n < low || n > high) {
        *why = option + " must be a whole number in " + std::to_string(low) + ".." +
               std::to_string(high) + ", not \"" + (text != nullptr ? text : "") + "\"";
        return false;
    }
    *value = n;
    return true;
}

// A finite real in [low, high], or in (low, high] when lowOpen (for sizes
// that must be positive).
inline bool cliReal(const std::string& option, const char* text, double low, double high,
                    bool lowOpen, double* value, std::string* why)
{
    char* end = nullptr;
    errno = 0;
    const double v = text != nullptr ? std::strtod(text, &end) : 0.0;
    const bool inside = lowOpen ? v > low : v >= low;
    if (text == nullptr || errno != 0 || end == text || *end != '\0' || !std::isfinite(v) ||
        !inside || v > high) {
        char range[96];
        std::snprintf(range, sizeof range, "%s%g, %g]", lowOpen ? "(" : "[", low, high);
        *why = option + " must be a number in " + range + ", not \"" +
               (text != nullptr ? text : "") + "\"";
        return false;
    }
    *value = v;
    return true;
}

// A size WxH (or WXH), each side a whole number in low..high.
inline bool cliSize(const std::string& option, const char* text, long low, long high, int* width,
                    int* height, std::string* why)
{
    const char* x = text != nullptr ? std::strpbrk(text, "xX") : nullptr;
    bool ok = x != nullptr && x != text;
    long w = 0, h = 0;
    if (ok) {
        const std::string left(text, static_cast<size_t>(x - text));
        char* end = nullptr;
        errno = 0;
        w = std::strtol(left.c_str(), &end, 10);
        ok = errno == 0 && *end == '\0' && left[0] >= '0' && left[0] <= '9';
        end = nullptr;
        h = ok ? std::strtol(x + 1, &end, 10) : 0;
        ok = ok && errno == 0 && *end == '\0' && x[1] >= '0' && x[1] <= '9';
        ok = ok && w >= low && w <= high && h >= low && h <= high;
    }
    if (!ok) {
        *why = option + " needs WxH, each a whole number in " + std::to_string(low) + ".." +
               std::to_string(high) + ", not \"" + (text != nullptr ? text : "") + "\"";
        return false;
    }
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}
