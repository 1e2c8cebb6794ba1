// Module loading on Windows (and under wine): PE modules by the system's loader
// (LoadLibrary). Mac modules run in the Linux host double only; this one never makes an image.
#include "ModulePlatform.h"

#include "macho/MachOLoader.h"

#include <windows.h>

#include <cstring>

namespace host {
namespace platform {

// Only the two MZ bytes are asked for, so a PE module of the wrong bitness passes here and is
// refused by LoadLibrary in openModule. The ELF and Mach-O tests serve only to give a clearer
// message.
std::string kindProblem(const unsigned char *head, size_t got)
{
    if (got == 0)
        return "an empty file, not a plug-in module";
    if (got >= 2 && head[0] == 'M' && head[1] == 'Z')
        return "";
    if (got >= 4 && std::memcmp(head,
                                "\x7F"
                                "ELF",
                                4) == 0)
        return "a Linux module (ELF); this host runs Windows modules (win.xpl)";
    if (macho::looksLikeMachO(head, got))
        return "a Mac module (Mach-O); this host runs Windows modules (win.xpl)";
    return "not a plug-in module (neither a PE, an ELF nor a Mach-O file)";
}

// With this constant, LoadedModule::load takes the system loader's branch for every file that
// kindProblem lets through.
bool isMacModule(const unsigned char *, size_t)
{
    return false; // refused by kindProblem already
}

void *openModule(const std::string &path, std::string *error)
{
    HMODULE h = LoadLibraryA(path.c_str());
    if (h == nullptr) {
        char text[512] = "";
        // IGNORE_INSERTS is needed because system messages may hold %1 marks and no arguments are
        // given for them. The buffer starts empty, so it is a valid string even if no message is
        // found.
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       GetLastError(), 0, text, sizeof text, nullptr);
        *error = path + ": " + text;
    }
    return reinterpret_cast<void *>(h);
}

void *findSymbol(void *handle, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
}

void closeModule(void *handle)
{
    FreeLibrary(reinterpret_cast<HMODULE>(handle));
}

void moduleRange(void *handle, const std::string &, uintptr_t *begin, uintptr_t *end)
{
    // A module handle is the address the image is mapped at, and the PE headers are mapped with
    // it: e_lfanew leads from the DOS header to the NT headers. A base of 0x10000000 with
    // SizeOfImage 0x5000 gives [0x10000000, 0x10005000).
    auto base = reinterpret_cast<const unsigned char *>(handle);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    *begin = reinterpret_cast<uintptr_t>(base);
    *end = *begin + nt->OptionalHeader.SizeOfImage;
}

bool copyFile(const std::string &from, const std::string &to, std::string *error)
{
    // TRUE makes the copy fail when the target exists; the caller has removed any old one before.
    if (CopyFileA(from.c_str(), to.c_str(), TRUE))
        return true;
    char text[512] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   GetLastError(), 0, text, sizeof text, nullptr);
    *error = text;
    // System messages end in a line break, which would split the caller's one-line error.
    while (!error->empty() && (error->back() == '\n' || error->back() == '\r'))
        error->pop_back();
    return false;
}

// On false, openWithSystemLoader keeps copyPath_, and the destructor deletes the copy after
// closeModule.
bool removesOpenFiles()
{
    return false; // Windows keeps a loaded DLL's file until it is unloaded
}

long processId()
{
    return static_cast<long>(GetCurrentProcessId());
}

std::unique_ptr<macho::Image> loadMacModule(const std::string &, uintmax_t,
                                            const macho::MacSystem *, std::string *error)
{
    *error = "Mac modules run in the Linux host double only";
    return nullptr;
}

} // namespace platform
} // namespace host
