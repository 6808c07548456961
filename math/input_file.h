// Opening a file named by a user: only regular files are read, and only up to
// a size limit. A FIFO would block the open and the first read; a link to a
// device such as /dev/zero would be read without end.
#pragma once

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// The file open for reading ("rb"), or null with a one-line reason (no line
// end) in reason: it cannot be opened, it is not a regular file, or it holds
// more than maxBytes. Never blocks on a FIFO.
FILE* arInputOpen(const char* path, long long maxBytes, char* reason, size_t reasonSize);

// The same checks without keeping the file open: 0, or -1 with the reason.
int arInputCheck(const char* path, long long maxBytes, char* reason, size_t reasonSize);

#ifdef __cplusplus
}
#endif
