/*
 * Opens a path, inspects the open descriptor and only then wraps it in a FILE. Because the checks
 * use the descriptor and not the path, they describe the very file that will be read, even if the
 * path is changed meanwhile. Each failure reports through say, closes what was opened and gives
 * null; arInputCheck follows the same route and closes the file at once.
 */
#include "math/input_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Both values are passed whatever the format, so a format must take the string first; that is why
// the size message has an empty %s.
static void say(char* reason, size_t size, const char* format, const char* a, long long b = 0)
{
    if (reason != nullptr && size > 0) std::snprintf(reason, size, format, a, b);
}

FILE* arInputOpen(const char* path, long long maxBytes, char* reason, size_t reasonSize)
{
    if (path == nullptr) {
        say(reason, reasonSize, "%sno file given", "");
        return nullptr;
    }
    // Non-blocking, so a FIFO without a writer does not hold up the open.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        say(reason, reasonSize, "cannot open: %s", std::strerror(errno));
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        // Formatted before close, which may change errno.
        say(reason, reasonSize, "cannot open: %s", std::strerror(errno));
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        const char* kind = S_ISDIR(info.st_mode)    ? "a folder"
                           : S_ISFIFO(info.st_mode) ? "a pipe"
                           : S_ISCHR(info.st_mode)  ? "a device"
                           : S_ISSOCK(info.st_mode) ? "a socket"
                                                    : "a special file";
        say(reason, reasonSize, "not a regular file (%s)", kind);
        close(fd);
        return nullptr;
    }
    // A negative limit means no limit; a file of exactly maxBytes is accepted.
    if (maxBytes >= 0 && static_cast<long long>(info.st_size) > maxBytes) {
        say(reason, reasonSize, "file too large (%s%lld bytes at most)", "", maxBytes);
        close(fd);
        return nullptr;
    }
    // Non-blocking mode was wanted only for the open.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // From here the FILE owns the descriptor; if this fails, it must still be closed by hand.
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        say(reason, reasonSize, "cannot open: %s", std::strerror(errno));
        close(fd);
    }
    return file;
}

int arInputCheck(const char* path, long long maxBytes, char* reason, size_t reasonSize)
{
    FILE* file = arInputOpen(path, maxBytes, reason, reasonSize);
    if (file == nullptr) return -1;
    std::fclose(file);
    return 0;
}
