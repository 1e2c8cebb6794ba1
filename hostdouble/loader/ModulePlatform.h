// What loading a plug-in module needs of the system the host double runs on, behind one
// interface: ModulePlatformPosix.cpp (Linux: dlopen, and Mac modules through our Mach-O
// loader) and ModulePlatformWindows.cpp (LoadLibrary) each implement it, so that the loading
// itself (ModuleLoader.cpp) is written once.
#ifndef HOST_MODULE_PLATFORM_H
#define HOST_MODULE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace host {
namespace macho {
class Image;
struct MacSystem;
} // namespace macho

namespace platform {

// What is wrong with a file this host's loaders cannot open, in the user's words; empty for a
// module of a kind this host runs (the loader then says what else may be wrong with it).
std::string kindProblem(const unsigned char *head, size_t got);
bool isMacModule(const unsigned char *head, size_t got);

// The system's loader: open (null with *error set), look up, close; [begin, end) of the image.
void *openModule(const std::string &path, std::string *error);
void *findSymbol(void *handle, const char *name);
void closeModule(void *handle);
void moduleRange(void *handle, const std::string &path, uintptr_t *begin, uintptr_t *end);
// Copies a file, making `to` anew; false with *error set to the system's reason.
bool copyFile(const std::string &from, const std::string &to, std::string *error);
// True where a module's file may go once it is mapped (not on Windows, which keeps it).
bool removesOpenFiles();
long processId();

// A Mac module of `size` bytes mapped by our loader, as `system`'s loader maps it (null: the
// default, MachOSystem.h); null with *error set when it cannot be.
std::unique_ptr<macho::Image> loadMacModule(const std::string &path, uintmax_t size,
                                            const macho::MacSystem *system, std::string *error);

} // namespace platform
} // namespace host

#endif
