// Module loading for the host double, written once for every platform (ModulePlatform.h holds
// what differs): the file's kind told from its first bytes, a Mac module mapped by our Mach-O
// loader, any other opened by the system's loader from a private copy, then the five entry
// points looked up by name.
#include "ModuleLoader.h"

#include "HostDouble.h"
#include "macho/MachOLoader.h"
#include "ModulePlatform.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace host {
namespace {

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

} // namespace

std::string nativePath(const std::string &path)
{
#if defined(_WIN32)
    if (!path.empty() && path[0] == '/') { // under wine, a Linux path is on drive Z:
        std::string out = "Z:" + path;
        for (char &c : out)
            if (c == '/')
                c = '\\';
        return out;
    }
#endif
    return path;
}

bool LoadedModule::openWithSystemLoader(const std::string &source, const std::string &scratch,
                                        std::string *error)
{
    // The system's loader hands back the module already mapped when the same file is opened
    // twice; a private copy per load gives each load its own zeroed globals.
    static std::atomic<int> loads{0};
    std::error_code ec;
    fs::path temporary = scratch.empty() ? fs::temp_directory_path(ec) : fs::path(scratch);
    if (ec) {
        *error = source + ": no temporary folder for the module's private copy (" + ec.message() +
                 "; see TMPDIR)";
        return false;
    }
    fs::path folder = temporary / ("xphost-modules-" + std::to_string(platform::processId()));
    fs::create_directories(folder, ec);
    fs::path copy = folder / (std::to_string(loads++) + "-" + fs::path(source).filename().string());
    fs::remove(copy, ec); // a copy of an earlier process of the same number
    std::string why;
    if (!platform::copyFile(source, copy.string(), &why)) {
        *error = source + ": cannot make its private copy in " + folder.string() + ": " + why;
        fs::remove(folder, ec); // only when it is empty
        return false;
    }
    copyPath_ = copy.string();
    handle_ = platform::openModule(copyPath_, error);
    if (handle_ == nullptr) {
        // The system loader's message names the private copy; the user knows their file.
        for (size_t at; (at = error->find(copyPath_)) != std::string::npos;)
            error->replace(at, copyPath_.size(), source);
        if (error->rfind(source, 0) != 0)
            *error = source + ": " + *error;
        return false;
    }
    platform::moduleRange(handle_, copyPath_, &begin_, &end_);
    if (platform::removesOpenFiles()) {
        // Mapped now: the copy can go at once, so nothing is left even when the process dies.
        fs::remove(copy, ec);
        fs::remove(folder, ec);
        copyPath_.clear();
    }
    return true;
}

void *LoadedModule::findEntryPoint(const char *name, std::string *why) const
{
    if (macho_)
        return macho_->findExport(std::string("_") + name, why); // Mach-O names carry a '_'
    return platform::findSymbol(handle_, name);
}

std::unique_ptr<LoadedModule> LoadedModule::load(const std::string &path, std::string *error,
                                                 const LoadOptions &options)
{
    std::string source = nativePath(path);
    std::error_code ec;
    const fs::file_status status = fs::status(source, ec);
    if (!fs::is_regular_file(status)) {
        *error = source + (fs::is_directory(status) ? ": a folder, not a module file"
                           : fs::exists(status)     ? ": not a regular file (a device, FIFO or "
                                                      "socket), so no module file"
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
    if (std::string problem = platform::kindProblem(head, headSize); !problem.empty()) {
        *error = source + ": " + problem;
        return nullptr;
    }

    std::unique_ptr<LoadedModule> module(new LoadedModule());
    if (platform::isMacModule(head, headSize)) {
        module->kind_ = ModuleKind::MachO;
        module->macho_ = platform::loadMacModule(source, size, options.macSystem, error);
        if (module->macho_ == nullptr) {
            *error = source + ": " + *error;
            return nullptr;
        }
        module->begin_ = module->macho_->begin();
        module->end_ = module->macho_->end();
    } else {
#if defined(_WIN32)
        module->kind_ = ModuleKind::Pe;
#endif
        if (!module->openWithSystemLoader(source, options.scratch, error))
            return nullptr;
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
        *w.slot = module->findEntryPoint(w.name, &why);
        if (*w.slot == nullptr) {
            *error = source + (why.empty() ? ": missing entry point " + std::string(w.name)
                                           : ": entry point " + std::string(w.name) + " " + why);
            return nullptr;
        }
    }
    return module;
}

int LoadedModule::start(char *name, char *signature, char *description)
{
    PluginCall call("XPluginStart");
    return entry_.start(name, signature, description);
}

void LoadedModule::stop()
{
    PluginCall call("XPluginStop");
    entry_.stop();
}

void LoadedModule::disable()
{
    {
        PluginCall call("XPluginDisable");
        entry_.disable();
    }
    setModuleDisabled(begin_, end_, true);
}

int LoadedModule::enable()
{
    setModuleDisabled(begin_, end_, false);
    PluginCall call("XPluginEnable");
    return entry_.enable();
}

void LoadedModule::receiveMessage(XPLMPluginID from, int message, void *param)
{
    PluginCall call("XPluginReceiveMessage");
    entry_.receiveMessage(from, message, param);
}

LoadedModule::~LoadedModule()
{
    // What the module registered goes before its code does.
    if (end_ > begin_) {
        dropModule(begin_, end_);
        dropModuleWidgets(begin_, end_);
    }
    macho_.reset();
    if (handle_)
        platform::closeModule(handle_);
    std::error_code ec;
    if (!copyPath_.empty()) {
        fs::remove(copyPath_, ec);
        fs::remove(fs::path(copyPath_).parent_path(), ec); // only once it is empty
    }
}

} // namespace host
