// Loads a plug-in module the way the simulator does: the module's kind told from its first
// bytes, an ELF or PE module opened by the system's loader and a Mach-O module by ours, the
// five entry points looked up by name. Each load maps a private copy of the file, so every
// load starts with the module's globals as fresh as at the simulator's start. Unloading
// drops from the host everything the module registered, before its code goes away.
#ifndef HOST_MODULE_LOADER_H
#define HOST_MODULE_LOADER_H

#include "PBHostInterface.h"

#include <cstdint>
#include <memory>
#include <string>

namespace host {

struct EntryPoints {
    int (*start)(char *, char *, char *) = nullptr;
    void (*stop)(void) = nullptr;
    int (*enable)(void) = nullptr;
    void (*disable)(void) = nullptr;
    void (*receiveMessage)(XPLMPluginID, int, void *) = nullptr;
};

namespace macho {
class Image;
struct MacSystem;
} // namespace macho

// How a module is loaded: a Mac module under the loader of `macSystem` (null: the newest Mac
// system that runs this host's slice, or the one a suite chose for all its loads).
// An ELF or PE module's private copy goes in `scratch`, a folder of the caller's (empty: the
// system's temporary folder).
struct LoadOptions {
    const macho::MacSystem *macSystem = nullptr;
    std::string scratch;
};

enum class ModuleKind { Elf, Pe, MachO };

class LoadedModule {
  public:
    // Returns null and sets *error to the loader's own text, or to the missing entry
    // point's name, when the module cannot be used.
    static std::unique_ptr<LoadedModule> load(const std::string &path, std::string *error,
                                              const LoadOptions &options = {});
    ~LoadedModule();
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    ModuleKind kind() const { return kind_; }
    // A Mac module's image as our Mach-O loader holds it (null for the others), for tests
    // that look at how its imports were bound.
    const macho::Image *machoImage() const { return macho_.get(); }

    // The entry points as the simulator calls them, each marked as a call into the plug-in
    // (HostDouble.h). Disabling also stops the host calling any of its callbacks until it is
    // enabled again.
    int start(char *name, char *signature, char *description);
    void stop();
    void disable();
    int enable();
    void receiveMessage(XPLMPluginID from, int message, void *param);

  private:
    LoadedModule() = default;
    bool openWithSystemLoader(const std::string &source, const std::string &scratch,
                              std::string *error);
    void *findEntryPoint(const char *name, std::string *why) const;
    ModuleKind kind_ = ModuleKind::Elf;
    uintptr_t begin_ = 0, end_ = 0; // the module's code and data in memory
    std::unique_ptr<macho::Image> macho_;
    void *handle_ = nullptr;
    std::string copyPath_;
    // The raw entry points, reached only through the marked calls above, so that a crash in
    // any of them names the entry point it is in.
    EntryPoints entry_;
};

// The path as this platform's loader and file functions want it (under wine a Linux path
// becomes a Z: drive path).
std::string nativePath(const std::string &path);

} // namespace host

#endif
