// The C library's file and formatting functions the plug-in calls, declared for building the
// Mac modules on Linux, where no Mac headers exist. FILE stays opaque: the plug-in only
// passes it back to the library.
#ifndef PB_MAC_CROSS_STDIO_H
#define PB_MAC_CROSS_STDIO_H

#include <stddef.h>

extern "C" {

typedef struct __sFILE FILE;

#define EOF (-1)

FILE *fopen(const char *path, const char *mode);
int fclose(FILE *stream);
int getc(FILE *stream);
int snprintf(char *out, size_t size, const char *format, ...);

} // extern "C"

#endif
