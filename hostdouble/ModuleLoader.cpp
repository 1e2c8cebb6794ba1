// Module loading for the host double: dlopen on Linux and LoadLibrary on Windows, and our
// Mach-O loader (Linux only) for Mac modules, chosen by the file's first bytes.
#include "ModuleLoader.h"

#include "HostDouble.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "MachODecode.h" // the image's records, for its destructor on Windows
#include "MachOLoader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace host {

#if defined(_WIN32)
// Mac modules are loaded by the Linux host double only; the Windows one never makes an image.
macho::Image::~Image() = default;
#endif

namespace {

void *openModule(const std::string &path, std::string *error)
{
#if defined(_WIN32)
    HMODULE h = LoadLibraryA(path.c_str());
    if (h == nullptr) {
        char text[512] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       GetLastError(), 0, text, sizeof text, nullptr);
        *error = path + ": " + text;
    }
    return reinterpret_cast<void *>(h);
#else
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr)
        *error = dlerror();
    return h;
#endif
}

void *findSymbol(void *handle, const char *name)
{
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
#else
    return dlsym(handle, name);
#endif
}

void closeModule(void *handle)
{
#if defined(_WIN32)
    FreeLibrary(reinterpret_cast<HMODULE>(handle));
#else
    dlclose(handle);
#endif
}

// Where the system's loader put the module: [begin, end) of its image.
void moduleRange(void *handle, const std::string &path, uintptr_t *begin, uintptr_t *end)
{
#if defined(_WIN32)
    (void)path;
    auto base = reinterpret_cast<const unsigned char *>(handle);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    *begin = reinterpret_cast<uintptr_t>(base);
    *end = *begin + nt->OptionalHeader.SizeOfImage;
#else
    (void)handle;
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
#endif
}

// The file's first bytes, which tell its kind, and its size, before anything more is read.
bool readHead(const std::string &path, unsigned char (&head)[16], size_t *got, uintmax_t *size)
{
    std::error_code ec;
    *size = fs::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in)
        return false;
    in.read(reinterpret_cast<char *>(head), sizeof head);
    *got = static_cast<size_t>(in.gcount());
    return !in.bad();
}

// What is wrong with a file this host's loaders cannot open, in the user's words; empty for a
// module of a kind this host runs (the loader then says what else may be wrong with it).
std::string kindProblem(const unsigned char *head, size_t got)
{
    const bool elf = got >= 5 && std::memcmp(head,
                                             "\x7F"
                                             "ELF",
                                             4) == 0;
    const bool pe = got >= 2 && head[0] == 'M' && head[1] == 'Z';
    if (got == 0)
        return "an empty file, not a plug-in module";
#if defined(_WIN32)
    if (pe)
        return "";
    if (elf)
        return "a Linux module (ELF); this host runs Windows modules (win.xpl)";
    if (macho::looksLikeMachO(head, got))
        return "a Mac module (Mach-O); this host runs Windows modules (win.xpl)";
#else
    if (macho::looksLikeMachO(head, got))
        return "";
    const unsigned hostClass = sizeof(void *) == 8 ? 2 : 1; // ELFCLASS64 or ELFCLASS32
    if (elf && head[4] == hostClass)
        return "";
    if (elf)
        return std::string("a ") + (head[4] == 1 ? "32" : "64") +
               "-bit Linux module; this host runs " + (hostClass == 2 ? "64" : "32") + "-bit ones";
    if (pe)
        return "a Windows module (PE, win.xpl); this host runs Linux (lin.xpl) and Mac "
               "(mac.xpl) modules";
#endif
    return "not a plug-in module (neither an ELF, a Mach-O nor a PE file)";
}

#if !defined(_WIN32)
bool readFile(const std::string &path, uintmax_t size, std::vector<unsigned char> *out)
{
    std::ifstream in(path, std::ios::binary);
    out->resize(static_cast<size_t>(size));
    in.read(reinterpret_cast<char *>(out->data()), static_cast<std::streamsize>(size));
    return in && static_cast<uintmax_t>(in.gcount()) == size;
}
#endif

long processId()
{
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

} // namespace

std::string nativePath(const std::string &path)
{
#if defined(_WIN32)
    if (!path.empty() && path[0] == '/') {
        std::string out = "Z:" + path;
        for (char &c : out)
            if (c == '/')
                c = '\\';
        return out;
    }
#endif
    return path;
}

std::unique_ptr<LoadedModule> LoadedModule::load(const std::string &path, std::string *error)
{
    std::string source = nativePath(path);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
        *error = source + (fs::is_directory(source, ec) ? ": a folder, not a module file"
                                                        : ": no such module file");
        return nullptr;
    }

    unsigned char head[16] = {};
    size_t headSize = 0;
    uintmax_t size = 0;
    if (!readHead(source, head, &headSize, &size)) {
        *error = source + ": cannot read the module file";
        return nullptr;
    }
    std::string problem = kindProblem(head, headSize);
    if (!problem.empty()) {
        *error = source + ": " + problem;
        return nullptr;
    }
    std::unique_ptr<LoadedModule> module(new LoadedModule());
    void *(*find)(LoadedModule &, const char *, std::string *) = nullptr;

#if !defined(_WIN32)
    if (macho::looksLikeMachO(head, headSize)) {
        // Read whole only once it is known to be a Mac module of a plausible size.
        constexpr uintmax_t kMaxModule = 64u << 20;
        std::vector<unsigned char> bytes;
        if (size > kMaxModule) {
            *error = source + ": " + std::to_string(size) +
                     " bytes, larger than any plug-in module (64 MiB at most)";
            return nullptr;
        }
        if (!readFile(source, size, &bytes)) {
            *error = source + ": cannot read the module file";
            return nullptr;
        }
        module->kind_ = ModuleKind::MachO;
        module->macho_ = macho::Image::load(bytes.data(), bytes.size(), error);
        if (module->macho_ == nullptr) {
            *error = source + ": " + *error;
            return nullptr;
        }
        module->begin_ = module->macho_->begin();
        module->end_ = module->macho_->end();
        find = [](LoadedModule &m, const char *name, std::string *why) {
            return m.macho_->findExport(std::string("_") + name, why); // Mach-O names carry a '_'
        };
    }
#endif
    if (find == nullptr) {
        // The system's loader hands back the module already mapped when the same file is
        // opened twice; a private copy per load gives each load its own zeroed globals.
        static std::atomic<int> loads{0};
        fs::path temporary = fs::temp_directory_path(ec);
        if (ec) {
            *error = source + ": no temporary folder for the module's private copy (" +
                     ec.message() + "; see TMPDIR)";
            return nullptr;
        }
        fs::path folder = temporary / ("xphost-modules-" + std::to_string(processId()));
        fs::create_directories(folder, ec);
        fs::path copy =
            folder / (std::to_string(loads++) + "-" + fs::path(source).filename().string());
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            *error = source + ": cannot make its private copy in " + folder.string() + ": " +
                     ec.message();
            fs::remove(folder, ec); // only when it is empty
            return nullptr;
        }
#if defined(_WIN32)
        module->kind_ = ModuleKind::Pe;
#endif
        module->copyPath_ = copy.string();
        module->handle_ = openModule(module->copyPath_, error);
        if (module->handle_ == nullptr) {
            // The system loader's message names the private copy; the user knows their file.
            for (size_t at; (at = error->find(module->copyPath_)) != std::string::npos;)
                error->replace(at, module->copyPath_.size(), source);
            if (error->rfind(source, 0) != 0)
                *error = source + ": " + *error;
            return nullptr;
        }
        moduleRange(module->handle_, module->copyPath_, &module->begin_, &module->end_);
#if !defined(_WIN32)
        // Mapped now: the copy can go at once, so that nothing is left behind even when the
        // process dies. (Windows keeps a loaded DLL's file until it is unloaded.)
        fs::remove(copy, ec);
        fs::remove(folder, ec);
        module->copyPath_.clear();
#endif
        find = [](LoadedModule &m, const char *name, std::string *) {
            return findSymbol(m.handle_, name);
        };
    }

    struct Wanted {
        const char *name;
        void **slot;
    } wanted[] = {
        {"XPluginStart", reinterpret_cast<void **>(&module->entry_.start)},
        {"XPluginStop", reinterpret_cast<void **>(&module->entry_.stop)},
        {"XPluginEnable", reinterpret_cast<void **>(&module->entry_.enable)},
        {"XPluginDisable", reinterpret_cast<void **>(&module->entry_.disable)},
        {"XPluginReceiveMessage", reinterpret_cast<void **>(&module->entry_.receiveMessage)},
    };
    for (const Wanted &w : wanted) {
        std::string why;
        *w.slot = find(*module, w.name, &why);
        if (*w.slot == nullptr) {
            *error = source + (why.empty() ? ": missing entry point " + std::string(w.name)
                                           : ": entry point " + std::string(w.name) + " " + why);
            return nullptr;
        }
    }
    return module;
}

void LoadedModule::disable()
{
    entry_.disable();
    setModuleDisabled(begin_, end_, true);
}

int LoadedModule::enable()
{
    setModuleDisabled(begin_, end_, false);
    return entry_.enable();
}

LoadedModule::~LoadedModule()
{
    // What the module registered goes before its code does.
    if (end_ > begin_)
        dropModule(begin_, end_);
    macho_.reset();
    if (handle_)
        closeModule(handle_);
    std::error_code ec;
    if (!copyPath_.empty()) {
        fs::remove(copyPath_, ec);
        fs::remove(fs::path(copyPath_).parent_path(), ec); // only once it is empty
    }
}

} // namespace host
