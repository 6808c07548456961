/*
 * Formats the library's messages and passes each to one replaceable handler or to standard output,
 * and keeps the latest failure text in a buffer of its own. The two are separate: arErrorSet
 * prints nothing and arMessagePost records no failure.
 */
#include "base/message.h"

#include <cstdarg>
#include <cstdio>

namespace {

arMessageHandler handler = nullptr;
void* handlerData = nullptr;
char lastError[256] = "";

}  // namespace

void arMessageSetHandler(arMessageHandler h, void* data)
{
    handler = h;
    // Without a handler the data pointer is dropped too, so no stale one is kept.
    handlerData = h ? data : nullptr;
}

void arMessagePost(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (handler) {
        handler(text, handlerData);
        return;
    }
    std::fputs(text, stdout);
    // The lines before an exit must not sit in a buffer the exit may lose.
    std::fflush(stdout);
}

const char* arLastError(void) { return lastError; }

void arErrorSet(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(lastError, sizeof lastError, format, args);
    va_end(args);
}
