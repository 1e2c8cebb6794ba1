// The few CoreFoundation declarations the plug-in's Mac path conversion uses, written by us
// with the types and constant values of Apple's framework (CFIndex is a long: 32 bits on
// i386, 64 on x86_64 and arm64; Boolean an unsigned char; kCFAllocatorDefault a constant the
// framework exports). The Mac cross build compiles against them, and so does our
// CoreFoundation layer that lets the tests run the conversion on Linux.
#ifndef PB_MAC_CROSS_COREFOUNDATION_H
#define PB_MAC_CROSS_COREFOUNDATION_H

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

enum {
    kCFStringEncodingMacRoman = 0,
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100
};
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
