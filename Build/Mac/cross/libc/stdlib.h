// The C library's number conversion the plug-in calls, declared for the Mac cross build.
#ifndef PB_MAC_CROSS_STDLIB_H
#define PB_MAC_CROSS_STDLIB_H

#include <stddef.h>

extern "C" {

long strtol(const char *text, char **end, int base);

} // extern "C"

#endif
