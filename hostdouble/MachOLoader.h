// Our loader of Mac plug-in modules (Mach-O), so that the real mac.xpl and 64/mac.xpl run
// inside the host double on Linux as the simulator runs them on a Mac: the slice for this
// host's architecture picked from a universal file, its segments mapped with their
// protections, its rebase and bind information applied with every import bound at once, and
// the entry points found by name in its export information. Any file it cannot load exactly
// so is refused with a message that names what is wrong.
#ifndef HOST_MACHO_LOADER_H
#define HOST_MACHO_LOADER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace host::macho {

// True when the bytes begin as a Mach-O image or a universal (fat) file does.
bool looksLikeMachO(const unsigned char *head, size_t size);

class Image {
  public:
    // Maps the file's bytes; null with *error set when they cannot be loaded.
    static std::unique_ptr<Image> load(const unsigned char *bytes, size_t size, std::string *error);
    ~Image(); // unmaps the module
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    // The address of an exported symbol by its Mach-O name ("_XPluginStart"), or null.
    void *findExport(const std::string &name) const;
    uintptr_t begin() const { return reinterpret_cast<uintptr_t>(mapping_); }
    uintptr_t end() const { return begin() + mappedSize_; }

  private:
    Image() = default;
    unsigned char *mapping_ = nullptr;
    size_t mappedSize_ = 0;
    unsigned char *header_ = nullptr; // where the image's Mach-O header is mapped
    std::string exports_;             // a copy of the export trie
};

// What a Mac module's import resolves to in this process: the simulator's functions to the
// host double, C-library functions to the host's C library, CoreFoundation to our layer, and
// the few libSystem routines Linux lacks to the loader's own. Null for a name it does not know.
const void *resolveImport(const std::string &name);

} // namespace host::macho

#endif
