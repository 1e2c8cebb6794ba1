// A small CoreFoundation of our own, so that the plug-in's Mac path conversion can be built
// and tested on Linux: just the string and URL calls the conversion makes, with the types
// and constant values of Apple's framework.
#ifndef PB_TEST_COREFOUNDATION_H
#define PB_TEST_COREFOUNDATION_H

#include <stdint.h>

extern "C" {

typedef unsigned char Boolean;
typedef long CFIndex;
typedef uint32_t CFStringEncoding;
typedef CFIndex CFURLPathStyle;
typedef const void *CFTypeRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFString *CFStringRef;
typedef const struct __CFURL *CFURLRef;

extern const CFAllocatorRef kCFAllocatorDefault;

enum { kCFStringEncodingMacRoman = 0 };
enum { kCFURLPOSIXPathStyle = 0, kCFURLHFSPathStyle = 1 };

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr,
                                      CFStringEncoding encoding);
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory);
CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle);
Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
void CFRelease(CFTypeRef cf);

} // extern "C"

#endif
