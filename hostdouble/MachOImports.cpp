// What the imports of a Mac module bind to when our Mach-O loader runs it on Linux. A name is
// bound only when it is in this table, so a module that needs anything else is refused by
// that name rather than left to crash.
#include "MachOLoader.h"

#include "CoreFoundation/CoreFoundation.h"
#include "PBHostInterface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace host::macho {
namespace {

// The stack protector's guard and failure routine, as libSystem provides them.
uintptr_t stackGuard = static_cast<uintptr_t>(0x5a3c9e17d2b4f061ULL);

[[noreturn]] void stackCheckFailed()
{
    std::fputs("host double: a Mac module's stack protector caught a buffer overrun\n", stderr);
    std::abort();
}

// The lazy binder: never reached, since the loader binds every lazy pointer before any code of
// the module runs.
[[noreturn]] void stubBinder()
{
    std::fputs("host double: a Mac module called dyld_stub_binder\n", stderr);
    std::abort();
}

// libSystem routines glibc lacks, which the compiler emits calls to for Mac targets.
void memsetPattern16(void *out, const void *pattern16, size_t size)
{
    auto *bytes = static_cast<unsigned char *>(out);
    const auto *pattern = static_cast<const unsigned char *>(pattern16);
    for (size_t i = 0; i < size; i++)
        bytes[i] = pattern[i % 16];
}

void zeroBytes(void *out, size_t size)
{
    std::memset(out, 0, size);
}

template <typename F> const void *address(F *function)
{
    return reinterpret_cast<const void *>(function);
}

const std::map<std::string, const void *> &imports()
{
    static const std::map<std::string, const void *> table = {
        // The simulator's functions: the host double.
        {"XPLMFindPluginsMenu", address(&XPLMFindPluginsMenu)},
        {"XPLMAppendMenuItem", address(&XPLMAppendMenuItem)},
        {"XPLMCreateMenu", address(&XPLMCreateMenu)},
        {"XPLMGetSystemPath", address(&XPLMGetSystemPath)},
        {"XPLMDebugString", address(&XPLMDebugString)},
        {"XPLMRegisterDrawCallback", address(&XPLMRegisterDrawCallback)},
        {"XPLMUnregisterDrawCallback", address(&XPLMUnregisterDrawCallback)},
        {"XPCreateWidget", address(&XPCreateWidget)},
        {"XPSetWidgetProperty", address(&XPSetWidgetProperty)},
        {"XPGetWidgetProperty", address(&XPGetWidgetProperty)},
        {"XPAddWidgetCallback", address(&XPAddWidgetCallback)},
        {"XPDestroyWidget", address(&XPDestroyWidget)},
        // The C library: same calling convention, same widths (long is 32 bits on i386 on
        // both systems, 64 on x86_64); FILE stays opaque to the module.
        {"fopen", address(&std::fopen)},
        {"fclose", address(&std::fclose)},
        {"getc", address(&std::getc)},
        {"fgets", address(&std::fgets)},
        {"snprintf", address(&std::snprintf)},
        {"strtol", address(&std::strtol)},
        {"atoi", address(&std::atoi)},
        {"memchr", address(static_cast<const void *(*)(const void *, int, size_t)>(&std::memchr))},
        {"memcmp", address(&std::memcmp)},
        {"memcpy", address(&std::memcpy)},
        {"memmove", address(&std::memmove)},
        {"memset", address(&std::memset)},
        {"strcpy", address(&std::strcpy)},
        {"strncpy", address(&std::strncpy)},
        {"strcat", address(&std::strcat)},
        {"strcmp", address(&std::strcmp)},
        {"strncmp", address(&std::strncmp)},
        {"strlen", address(&std::strlen)},
        // libSystem's own.
        {"bzero", address(&zeroBytes)},
        {"__bzero", address(&zeroBytes)},
        {"memset_pattern16", address(&memsetPattern16)},
        {"__stack_chk_fail", address(&stackCheckFailed)},
        {"__stack_chk_guard", &stackGuard},
        // CoreFoundation: our layer.
        {"CFStringCreateWithCString", address(&CFStringCreateWithCString)},
        {"CFURLCreateWithFileSystemPath", address(&CFURLCreateWithFileSystemPath)},
        {"CFURLCopyFileSystemPath", address(&CFURLCopyFileSystemPath)},
        {"CFStringGetCString", address(&CFStringGetCString)},
        {"CFRelease", address(&CFRelease)},
        {"kCFAllocatorDefault", &kCFAllocatorDefault},
    };
    return table;
}

} // namespace

const void *resolveImport(const std::string &machoName)
{
    if (machoName == "dyld_stub_binder") // the one name without the C underscore
        return address(&stubBinder);
    if (machoName.size() < 2 || machoName[0] != '_')
        return nullptr;
    // 32-bit names may carry a variant suffix ("_fopen$UNIX2003"): the same C function.
    std::string name = machoName.substr(1, machoName.find('$') - 1);
    auto found = imports().find(name);
    return found == imports().end() ? nullptr : found->second;
}

} // namespace host::macho
