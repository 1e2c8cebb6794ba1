// Module loading on Linux: ELF modules by the system's loader (dlopen), Mac modules by our
// Mach-O loader, each told from its first bytes.
#include "ModulePlatform.h"

#include "macho/MachOLoader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <elf.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace host::platform {
namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
using ElfHeader = Elf64_Ehdr;
using ProgramHeader = Elf64_Phdr;
#else
using ElfHeader = Elf32_Ehdr;
using ProgramHeader = Elf32_Phdr;
#endif

// Whether [offset, offset + size) lies inside a file of fileSize bytes, without overflow.
bool inside(uint64_t offset, uint64_t size, uint64_t fileSize)
{
    // Subtracting instead of adding keeps the test exact: with fileSize 100, offset 90 and size
    // 20, 20 <= 10 fails. An offset near the top of uint64_t would wrap in offset + size, but here
    // the first comparison already rejects it.
    return offset <= fileSize && size <= fileSize - offset;
}

// What the system's loader would trip over in an ELF module of this host's class before it
// could say so itself: it maps the program headers' file ranges, and touching a mapped page
// past the file's end is SIGBUS, so a truncated file must be refused here. Empty when the
// header and every program header's range lie inside the file.
std::string elfDamage(const std::string &path)
{
    // Opened at the end (ate), so that tellg below gives the file's size; the seek back to 0 comes
    // before the first read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return "cannot read the module file";
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    ElfHeader header{};
    if (size < sizeof header)
        return "a truncated module: " + std::to_string(size) + " bytes, less than its " +
               std::to_string(sizeof header) + "-byte ELF header";
    in.seekg(0);
    in.read(reinterpret_cast<char *>(&header), sizeof header);
    if (!in)
        return "cannot read the module file";
    // The entry size must match exactly, because the table is read below in one block straight
    // into a vector of ProgramHeader.
    if (header.e_phnum == 0 || header.e_phentsize != sizeof(ProgramHeader))
        return "a damaged module: its ELF header gives no program headers of this host's size";
    // Both factors are 16-bit fields, so the product cannot overflow once widened, and the vector
    // it leads to stays at a few megabytes even for a nonsense header.
    const uint64_t tableSize = uint64_t(header.e_phnum) * header.e_phentsize;
    if (!inside(header.e_phoff, tableSize, size))
        return "a truncated or damaged module: its program headers (bytes " +
               std::to_string(header.e_phoff) + " to " +
               std::to_string(header.e_phoff + tableSize) + ") end past the file's " +
               std::to_string(size) + " bytes";
    std::vector<ProgramHeader> table(header.e_phnum);
    in.seekg(static_cast<std::streamoff>(header.e_phoff));
    in.read(reinterpret_cast<char *>(table.data()), static_cast<std::streamsize>(tableSize));
    if (!in)
        return "cannot read the module file";
    // A header with no file bytes (p_filesz 0, such as a stack marker or pure zero-fill) maps
    // nothing from the file, so its offset is not checked.
    for (size_t i = 0; i < table.size(); i++)
        if (table[i].p_filesz != 0 && !inside(table[i].p_offset, table[i].p_filesz, size))
            return "a truncated or damaged module: program header " + std::to_string(i) +
                   " covers bytes " + std::to_string(table[i].p_offset) + " to " +
                   std::to_string(uint64_t(table[i].p_offset) + table[i].p_filesz) +
                   ", past the file's " + std::to_string(size) + " bytes";
    return "";
}

} // namespace

// LoadedModule::load calls this before anything is copied or mapped, and goes on only when the
// answer is empty. The Mach-O test is the same one isMacModule makes, so a file passed here as a
// Mac module also takes the Mac path there.
std::string kindProblem(const unsigned char *head, size_t got)
{
    if (got == 0)
        return "an empty file, not a plug-in module";
    if (macho::looksLikeMachO(head, got))
        return "";
    // Five bytes are needed, not four, because head[4], the class byte, is read next. The literal
    // is split because a hex escape takes every hex digit after it, and the E of ELF is one.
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
    // The text carries no path; openWithSystemLoader puts the user's file name in front of a
    // message that lacks it.
    if (std::string damage = elfDamage(path); !damage.empty()) {
        *error = damage;
        return nullptr;
    }
    // RTLD_NOW resolves every function now, so a missing import fails here with a message and not
    // in the middle of a later call. RTLD_LOCAL keeps the module's symbols out of the lookups of
    // modules loaded later, which matters as each exports the same entry point names.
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

// Finds the image by the name it was opened under, so `path` must be the very string given to
// openModule. The private copy's name differs for each load, which keeps two loads of one module
// apart. With no match the range is [0, 0), which the destructor of LoadedModule takes as nothing
// to drop.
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
                    // p_memsz, not p_filesz, so that zeroed globals count too. Segments at 0x0
                    // (size 0x1000) and 0x3000 (size 0x500) over load address B give [B, B +
                    // 0x3500).
                    f->end = std::max(f->end, uintptr_t(at + info->dlpi_phdr[i].p_memsz));
                }
            // Nonzero ends the walk; the 0 above moves on to the next image.
            return 1;
        },
        &found);
    *begin = found.begin == UINTPTR_MAX ? 0 : found.begin;
    *end = found.end;
}

bool copyFile(const std::string &from, const std::string &to, std::string *error)
{
    // read and write, so that a full disk is said as such ("No space left on device").
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    // O_EXCL makes the open fail if the name exists, so the caller removes a leftover copy first.
    int out = in < 0 ? -1 : open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int failure = in < 0 || out < 0 ? errno : 0;
    std::vector<char> buffer(1 << 16);
    while (failure == 0) {
        ssize_t got = read(in, buffer.data(), buffer.size());
        if (got == 0)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        failure = got < 0 ? errno : 0;
        // write may take fewer bytes than asked, so the rest is offered again; an interrupted
        // write counts as zero bytes done and is retried.
        for (ssize_t done = 0; failure == 0 && done < got;) {
            ssize_t wrote = write(out, buffer.data() + done, static_cast<size_t>(got - done));
            if (wrote < 0 && errno != EINTR)
                failure = errno;
            done += wrote > 0 ? wrote : 0;
        }
    }
    // Some file systems report a failed write only at close, so its result counts, unless an
    // earlier error is already held.
    if (out >= 0 && close(out) != 0 && failure == 0)
        failure = errno;
    if (in >= 0)
        close(in);
    if (failure != 0) {
        // Only a file this call created is removed: when the open itself failed, out is negative
        // and whatever has that name stays.
        if (out >= 0)
            unlink(to.c_str());
        *error = std::strerror(failure);
        return false;
    }
    return true;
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
                                            const macho::MacSystem *system, std::string *error)
{
    // Read whole only once it is known to be a Mac module of a plausible size.
    constexpr uintmax_t kMaxModule = 64u << 20;
    // Exactly 64 MiB (67108864 bytes) still passes. The check stands before the allocation, so a
    // huge file costs no memory.
    if (size > kMaxModule) {
        *error = std::to_string(size) + " bytes, larger than any plug-in module (64 MiB at most)";
        return nullptr;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size));
    // The size was taken earlier by the caller; a file that has shrunk since then gives a short
    // read and is refused here.
    if (!in || static_cast<uintmax_t>(in.gcount()) != size) {
        *error = "cannot read the module file";
        return nullptr;
    }
    // The buffer lives only until this function returns.
    return macho::Image::load(bytes.data(), bytes.size(),
                              system ? *system : macho::systemForThisHost(), error);
}

} // namespace host::platform
