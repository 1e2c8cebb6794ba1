// Module loading on Linux: ELF modules by the system's loader (dlopen), Mac modules by our
// Mach-O loader, each told from its first bytes.
#include "ModulePlatform.h"

#include "macho/MachOLoader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace host::platform {

std::string kindProblem(const unsigned char *head, size_t got)
{
    if (got == 0)
        return "an empty file, not a plug-in module";
    if (macho::looksLikeMachO(head, got))
        return "";
    const bool elf = got >= 5 && std::memcmp(head,
                                             "\x7F"
                                             "ELF",
                                             4) == 0;
    const unsigned hostClass = sizeof(void *) == 8 ? 2 : 1; // ELFCLASS64 or ELFCLASS32
    if (elf && head[4] == hostClass)
        return "";
    if (elf)
        return std::string("a ") + (head[4] == 1 ? "32" : "64") +
               "-bit Linux module; this host runs " + (hostClass == 2 ? "64" : "32") + "-bit ones";
    if (got >= 2 && head[0] == 'M' && head[1] == 'Z')
        return "a Windows module (PE, win.xpl); this host runs Linux (lin.xpl) and Mac "
               "(mac.xpl) modules";
    return "not a plug-in module (neither an ELF, a Mach-O nor a PE file)";
}

bool isMacModule(const unsigned char *head, size_t got)
{
    return macho::looksLikeMachO(head, got);
}

void *openModule(const std::string &path, std::string *error)
{
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr)
        *error = dlerror();
    return h;
}

void *findSymbol(void *handle, const char *name)
{
    return dlsym(handle, name);
}

void closeModule(void *handle)
{
    dlclose(handle);
}

void moduleRange(void *, const std::string &path, uintptr_t *begin, uintptr_t *end)
{
    struct Found {
        const std::string *path;
        uintptr_t begin = UINTPTR_MAX, end = 0;
    } found{&path};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *f = static_cast<Found *>(data);
            if (info->dlpi_name == nullptr || *f->path != info->dlpi_name)
                return 0;
            for (int i = 0; i < info->dlpi_phnum; i++)
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    uintptr_t at = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
                    f->begin = std::min(f->begin, at);
                    f->end = std::max(f->end, uintptr_t(at + info->dlpi_phdr[i].p_memsz));
                }
            return 1;
        },
        &found);
    *begin = found.begin == UINTPTR_MAX ? 0 : found.begin;
    *end = found.end;
}

bool removesOpenFiles()
{
    return true;
}

long processId()
{
    return static_cast<long>(getpid());
}

std::unique_ptr<macho::Image> loadMacModule(const std::string &path, uintmax_t size,
                                            std::string *error)
{
    // Read whole only once it is known to be a Mac module of a plausible size.
    constexpr uintmax_t kMaxModule = 64u << 20;
    if (size > kMaxModule) {
        *error = std::to_string(size) + " bytes, larger than any plug-in module (64 MiB at most)";
        return nullptr;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size));
    if (!in || static_cast<uintmax_t>(in.gcount()) != size) {
        *error = "cannot read the module file";
        return nullptr;
    }
    return macho::Image::load(bytes.data(), bytes.size(), macho::systemForThisHost(), error);
}

} // namespace host::platform
