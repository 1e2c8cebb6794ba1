// The C library's string and memory functions the plug-in calls, declared for the Mac cross
// build.
#ifndef PB_MAC_CROSS_STRING_H
#define PB_MAC_CROSS_STRING_H

#include <stddef.h>

extern "C" {

void *memchr(const void *s, int c, size_t n);
void *memcpy(void *out, const void *in, size_t n);
void *memset(void *out, int c, size_t n);
char *strcpy(char *out, const char *in);
int strcmp(const char *a, const char *b);
size_t strlen(const char *s);

} // extern "C"

#endif
