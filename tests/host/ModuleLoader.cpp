// Module loading for the host double, with dlopen on Linux and LoadLibrary on Windows.
#include "ModuleLoader.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace host {
namespace {

// On failure the result is null and *error is set. The Windows branch adds the path to the
// system's message, while the other branch takes dlerror's text as it is.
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
    // RTLD_NOW resolves the module's undefined functions here, so a function the host lacks fails
    // the load instead of a later call. RTLD_LOCAL keeps this copy's symbols from serving modules
    // loaded after it.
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

long processId()
{
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

} // namespace

// Windows build only: a path that starts with a slash gets a drive, so "/tmp/a.xpl" becomes
// "Z:\tmp\a.xpl". Other paths come back unchanged.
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

// Each failure returns null with *error set. Once the LoadedModule object exists, an early return
// also runs its destructor, which closes the handle and deletes the copy.
std::unique_ptr<LoadedModule> LoadedModule::load(const std::string &path, std::string *error)
{
    std::string source = nativePath(path);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
        *error = source + ": no such module file";
        return nullptr;
    }

    // The system's loader hands back the module already mapped when the same file is opened
    // twice; a private copy per load gives each load its own zeroed globals.
    static std::atomic<int> loads{0};
    // The process id keeps parallel test programs apart and the counter keeps loads within one
    // program apart: the third load of a.xpl in process 77 is xphost-modules-77/2-a.xpl.
    fs::path folder =
        fs::temp_directory_path(ec) / ("xphost-modules-" + std::to_string(processId()));
    // A failure here is not tested by itself; the copy into the missing folder then fails and sets
    // ec anew.
    fs::create_directories(folder, ec);
    fs::path copy = folder / (std::to_string(loads++) + "-" + fs::path(source).filename().string());
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        *error = "cannot copy " + source + " to " + copy.string() + ": " + ec.message();
        return nullptr;
    }

    std::unique_ptr<LoadedModule> module(new LoadedModule());
    // Set before the module is opened, so that the destructor removes the copy even when opening
    // fails.
    module->copyPath_ = copy.string();
    module->handle_ = openModule(module->copyPath_, error);
    if (module->handle_ == nullptr)
        return nullptr;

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
    // Fills the entry_ fields through their addresses. The first name not found ends the load, and
    // the message gives the caller's file, not the private copy.
    for (const Wanted &w : wanted) {
        *w.slot = findSymbol(module->handle_, w.name);
        if (*w.slot == nullptr) {
            *error = source + ": missing entry point " + w.name;
            return nullptr;
        }
    }
    return module;
}

// Pointers taken from entry() are dead after this. The module is closed before its file is
// removed, because Windows does not delete a mapped module; the error_code forms keep the
// destructor from throwing.
LoadedModule::~LoadedModule()
{
    if (handle_)
        closeModule(handle_);
    std::error_code ec;
    if (!copyPath_.empty()) {
        fs::remove(copyPath_, ec);
        fs::remove(fs::path(copyPath_).parent_path(), ec); // only once it is empty
    }
}

} // namespace host
