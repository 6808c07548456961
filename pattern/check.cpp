/*
 * Parses a pattern file as whitespace-separated text, one word at a time, and stops at the first
 * missing or bad value. Reading and checking share one loop, so both accept the same files and
 * give the same reasons.
 */
#include "pattern/check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "math/input_file.h"

namespace {

constexpr long long kPatternFileLimit = 1 << 20;

void say(char* reason, size_t size, const char* path, const char* why)
{
    if (reason != nullptr && size > 0) std::snprintf(reason, size, "%s: %s", path, why);
}

// The next whitespace-separated word, up to a small length.
bool nextWord(FILE* file, char* word, size_t size)
{
    int c;
    do c = std::fgetc(file);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v');
    if (c == EOF) return false;
    size_t n = 0;
    while (c != EOF &&
           !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) {
        // Keeps one byte for the terminator; a longer word comes back empty, which the caller
        // rejects as a bad value.
        if (n + 1 < size)
            word[n++] = static_cast<char>(c);
        else
            return word[0] = '\0', true;  // too long to be a value
        c = std::fgetc(file);
    }
    word[n] = '\0';
    return true;
}

}  // namespace

int arPatternFileRead(const char* path, uint8_t pattern[4][768], char* reason, size_t reasonSize)
{
    char why[160];
    FILE* file = arInputOpen(path, kPatternFileLimit, why, sizeof why);
    if (file == nullptr) {
        say(reason, reasonSize, path != nullptr ? path : "(none)", why);
        return -1;
    }
    int status = 0;
    for (int n = 0; n < 3072 && status == 0; n++) {
        char word[32];
        if (!nextWord(file, word, sizeof word)) {
            std::snprintf(why, sizeof why, "holds %d values where a pattern file holds 3072", n);
            status = -1;
            break;
        }
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(word, &end, 10);
        // The end tests reject words like "abc" and "12x"; errno catches numbers too large for a
        // long.
        if (word[0] == '\0' || end == word || *end != '\0' || errno != 0 || v < 0 || v > 255) {
            std::snprintf(why, sizeof why, "value %d is \"%.20s\", not a whole number in 0..255",
                          n + 1, word);
            status = -1;
        } else if (pattern != nullptr) {
            // The file holds each channel as a run of 256 values, interleaved here: n = 300 goes
            // to pattern[0][44 * 3 + 1]. Values stored before a failure stay in pattern.
            pattern[n / 768][(n % 256) * 3 + (n % 768) / 256] = static_cast<uint8_t>(v);
        }
    }
    std::fclose(file);
    if (status < 0) say(reason, reasonSize, path, why);
    return status;
}

int arPatternFileCheck(const char* path, char* reason, size_t reasonSize)
{
    return arPatternFileRead(path, nullptr, reason, reasonSize);
}
