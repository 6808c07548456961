// The one reporting point of the library: every line it prints, and the cause
// of the most recent failure.
//
// By default a message goes to standard output exactly as written, as the
// library always printed it. A program that wants its standard output for
// itself (JSON, a UI) installs a handler and decides where the lines go.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Receives one complete message, newline included, and the data pointer
// given with the handler. Called on the thread that called the library.
typedef void (*arMessageHandler)(const char* text, void* data);

// Routes every later message to handler (with data); null restores the
// default, printing to standard output.
void arMessageSetHandler(arMessageHandler handler, void* data);

// Formats a message (printf rules) and hands it to the handler in force.
// Messages longer than 1023 bytes are cut there.
void arMessagePost(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// A short text naming the cause of the most recent failure of a library call
// ("too many regions", "no frame size", ...), or "" when nothing failed yet.
// Successful calls leave it alone, like errno: read it right after a call
// reported failure. The text stays valid until the next failing call.
const char* arLastError(void);

// Records the cause of a failure for arLastError (printf rules, cut at 255
// bytes). The library calls it; a wrapper layered on top may too.
void arErrorSet(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#ifdef __cplusplus
}
#endif
