// What the imports of a Mac module bind to when our Mach-O loader runs it on Linux, library by
// library as on a Mac: the simulator's functions live in the simulator, the C functions in
// libSystem, CoreFoundation's in CoreFoundation. The table holds what the modules import, the
// symbols our link stubs (Build/Mac/cross/libraries/*.tbd) let them use, and nothing more: a
// name is bound only where this table has it, so a module that needs anything else, or looks
// for it in the wrong library, is refused by that name rather than left to crash.
#include "MachOImports.h"

#include "CoreFoundation/CoreFoundation.h"
#include "PBHostInterface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <utility>

namespace host::macho {
namespace {

// The stack protector's guard and failure routine, as libSystem provides them.
uintptr_t stackGuard = static_cast<uintptr_t>(0x5a3c9e17d2b4f061ULL);

[[noreturn]] void stackCheckFailed()
{
    std::fputs("host double: a Mac module's stack protector caught a buffer overrun\n", stderr);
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

const char *const kLibSystem = "/usr/lib/libSystem.B.dylib";
const char *const kCoreFoundation =
    "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation";
const char *const kCarbon = "/System/Library/Frameworks/Carbon.framework/Versions/A/Carbon";

struct Import {
    const void *address;
    const char *library; // install name, or kMainExecutable
};

// One library's symbols: `library` set on every entry of the list.
void add(std::map<std::string, Import> *table, const char *library,
         std::initializer_list<std::pair<const char *, const void *>> symbols)
{
    for (const auto &[name, address] : symbols)
        table->emplace(name, Import{address, library});
}

const std::map<std::string, Import> &imports()
{
    static const std::map<std::string, Import> table = [] {
        std::map<std::string, Import> t;
        // The simulator's functions, from the plug-in's one list of them: the host double.
        add(&t, kMainExecutable,
            {
#define PB_HOST_FUNCTION(library, name) {#name, address(&name)},
#include "PBHostFunctions.def"
            });
        add(&t, kLibSystem,
            {
                // The C library: same calling convention (variadic calls on arm64 aside: see
                // MachODarwinArm64.cpp), same widths (long is 32 bits on i386 on both systems,
                // 64 on x86_64 and arm64); FILE stays opaque to the module.
                {"fopen", address(&std::fopen)},
                {"fclose", address(&std::fclose)},
                {"getc", address(&std::getc)},
                {"snprintf", address(&std::snprintf)},
                {"strtol", address(&std::strtol)},
                {"memchr",
                 address(static_cast<const void *(*)(const void *, int, size_t)>(&std::memchr))},
                {"strcpy", address(&std::strcpy)},
                {"strcmp", address(&std::strcmp)},
                {"strlen", address(&std::strlen)},
                // The compiler's own calls, which it may emit in any build (an unoptimised one
                // copies with memcpy).
                {"memcpy", address(&std::memcpy)},
                {"memset", address(&std::memset)},
                // libSystem's own.
                {"memset_pattern16", address(&memsetPattern16)},
                {"bzero", address(&zeroBytes)},
                {"__bzero", address(&zeroBytes)},
                {"__stack_chk_fail", address(&stackCheckFailed)},
                {"__stack_chk_guard", &stackGuard},
                {"_tlv_bootstrap", tlvBootstrap()},
            });
        add(&t, kCoreFoundation,
            {
                // CoreFoundation: our layer.
                {"CFStringCreateWithCString", address(&CFStringCreateWithCString)},
                {"CFURLCreateWithFileSystemPath", address(&CFURLCreateWithFileSystemPath)},
                {"CFURLCopyFileSystemPath", address(&CFURLCopyFileSystemPath)},
                {"CFStringGetCString", address(&CFStringGetCString)},
                {"CFRelease", address(&CFRelease)},
                {"kCFAllocatorDefault", &kCFAllocatorDefault},
            });
        return t;
    }();
    return table;
}

} // namespace

const char *const kMainExecutable = "the simulator";

const void *resolveImport(const std::string &machoName, const char *library)
{
    std::string name;
    if (machoName == "dyld_stub_binder") { // libSystem's, the one name without the C underscore
        if (library == nullptr || std::strcmp(library, kLibSystem) == 0)
            return dyldStubBinder();
        return nullptr;
    }
    if (machoName.size() < 2 || machoName[0] != '_')
        return nullptr;
    // 32-bit names may carry a variant suffix ("_fopen$UNIX2003"): the same C function.
    name = machoName.substr(1, machoName.find('$') - 1);
    auto found = imports().find(name);
    if (found == imports().end())
        return nullptr;
    if (library != nullptr && std::strcmp(library, found->second.library) != 0)
        return nullptr; // two-level namespace: only the library named
    if (const void *shim = darwinVariadic(name))
        return shim;
    return found->second.address;
}

bool systemLibrary(const std::string &installName, uint32_t *compatibilityVersion)
{
    // The compatibility versions of the real systems' libraries.
    static const std::map<std::string, uint32_t> libraries = {
        {kLibSystem, 0x10000}, {kCoreFoundation, 150u << 16}, {kCarbon, 2u << 16}};
    auto found = libraries.find(installName);
    if (found == libraries.end())
        return false;
    *compatibilityVersion = found->second;
    return true;
}

std::string versionText(uint32_t version)
{
    return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
           std::to_string(version & 0xFF);
}

} // namespace host::macho
