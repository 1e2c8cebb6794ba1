// Our loader of Mac plug-in modules (Mach-O), so that the real mac.xpl and 64/mac.xpl run
// inside the host double on Linux as the simulator runs them on a Mac, under the Mac loader's
// (dyld's) rules: the slice for this host's architecture picked from a universal file; the
// file decoded into records and judged before anything is mapped; each segment mapped with its
// initial protection, and a read-only one opened for fix-ups only where dyld opens it; the
// rebases and the non-lazy binds applied in one pass; the lazy pointers left to the module, so
// that each import's first call runs through the module's own stub, its stub helper and our
// dyld_stub_binder (dyld 2 and 3), or bound at load with a missing one stopping the process
// when it is called (dyld 4). It plays the loader of one Mac system (MachOSystem.h), whose
// rules it applies. Any file it cannot load exactly so is refused with a message that names
// what is wrong; a lazy bind that fails at its first call stops the process, as dyld does.
//
// This header is the loader's face: with the three it includes (the systems, what may be asked
// of a file, the imports it binds), it is all that code outside macho/ uses.
#ifndef HOST_MACHO_LOADER_H
#define HOST_MACHO_LOADER_H

#include "MachOFile.h"
#include "MachOImports.h"
#include "MachOSystem.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host::macho {

struct LoadCommands;
struct Fixup;
struct Bytes;
struct ChainedFixups;

class Image {
  public:
    // Maps the file's bytes as `system`'s loader does; null with *error set when they cannot
    // be loaded.
    static std::unique_ptr<Image> load(const unsigned char *bytes, size_t size,
                                       const MacSystem &system, std::string *error);
    ~Image(); // unmaps the module
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    // The address of an exported entry point by its Mach-O name ("_XPluginStart"); null when
    // it is not exported, or (with *why set) when it is exported as something no loader
    // could call: not plain code of this image.
    void *findExport(const std::string &name, std::string *why = nullptr) const;
    uintptr_t begin() const { return reinterpret_cast<uintptr_t>(mapping_); }
    uintptr_t end() const { return begin() + mappedSize_; }

    const MacSystem &system() const { return system_; }
    // The imports bound lazily so far, in the order of their first calls (dyld 2 and 3), and
    // the lazy imports bound at load (dyld 4).
    const std::vector<std::string> &lazyBinds() const { return lazyBinds_; }
    const std::vector<std::string> &lazyBindsAtLoad() const { return lazyBindsAtLoad_; }
    // The initializers run at load (__mod_init_func, __init_offsets), in the order they ran,
    // by their addresses in the mapped image.
    const std::vector<uintptr_t> &initializersRun() const { return initializersRun_; }
    // Where the lazy pointer of an import lies in the mapped image, and where the first
    // pointer bound to it at load does; 0 when it has none.
    uintptr_t lazyPointer(const std::string &symbol) const;
    uintptr_t boundPointer(const std::string &symbol) const;

    // Each segment as mapped, for tests that hold the mapping to the module's records.
    struct MappedSegment {
        std::string name;
        uintptr_t address;
        size_t size; // page-rounded
        uint32_t initprot;
    };
    std::vector<MappedSegment> mappedSegments() const;
    // Called at the start of the fix-up pass, once the segments are mapped and protected and
    // those the rules open are open: for tests that look at the mapping then.
    static void setFixupPassObserver(void (*observer)(const Image &image));
    // Whether the initializers a load checks are also called (by default they are); a fuzz
    // target's bytes are judged, never run.
    static void setInitializersCalled(bool called);

    // The fast lazy binder that dyld_stub_binder calls with what the module's stub helper
    // pushed: finds the image whose mapping holds the cache word (and keeps it there), binds
    // the lazy pointer of the entry at `offset` of its lazy-bind stream and returns the
    // import's address. A failure ends the process with one message, as dyld does.
    static uintptr_t fastLazyBind(uintptr_t *cacheWord, uint32_t offset);

    // Where the stub binder ends up when it is reached with a stack the Mac's aligned
    // stores would fault on: the process stops with one message naming the import.
    [[noreturn]] static void misalignedStubCall(uintptr_t *cacheWord, uint32_t offset);

  private:
    Image();
    unsigned char *mapping_ = nullptr;
    size_t mappedSize_ = 0;
    unsigned char *header_ = nullptr; // where the image's Mach-O header is mapped
    uint64_t low_ = 0;                // the lowest segment address, mapped at mapping_
    std::unique_ptr<LoadCommands> layout_;
    std::string exports_, lazyStream_; // copies: the file's bytes are gone after loading
    std::vector<std::string> lazyBinds_, lazyBindsAtLoad_;
    std::vector<uintptr_t> initializersRun_;
    std::vector<std::pair<std::string, uintptr_t>> boundPointers_; // non-lazy binds' first slots
    MacSystem system_;

    static std::vector<Image *> &loaded(); // every image, for the lazy binder to find
    uintptr_t bindLazily(uint32_t offset);
    uintptr_t bindLazyEntry(const Fixup &entry); // one entry bound; its target
    bool writableAt(uintptr_t address) const;
    void map();
    void apply(const std::vector<Fixup> &fixups, const std::vector<bool> &opened);
    void write(const Fixup &fixup, uintptr_t value);
    void applyChained(const ChainedFixups &chained); // the imports resolved, the slots written
    void mapAndApplyOpcodeFixups(std::unique_ptr<LoadCommands> layout, const MacSystem &system);
    // The module's initializers, checked and called as the system's loader does
    // (MachOInitializers.cpp); one the loader refuses, or one a Mac would crash at, is refused.
    void runInitializers();
    void runClassicInitializers();
    void runDyld4Initializers();
    void callInitializer(uintptr_t address);
    // The thread-local variables' descriptors set as the system's loader sets them, once the
    // image is bound and before its initializers run (MachOThreadLocals.cpp).
    void setUpThreadLocals();
    bool inImage(uint64_t vmaddr) const;
    // Where an import is found: null when the library (or namespace) named lacks it; a bad
    // library ordinal is refused. resolve() refuses a missing import that is not weak.
    const void *lookup(const Fixup &fixup, std::string *where = nullptr) const;
    uintptr_t resolve(const Fixup &fixup) const;
    static Image *owning(uintptr_t *cacheWord);
    Bytes lazyStream() const; // the copy of the lazy-bind stream, as bytes
    unsigned char *at(uint64_t vmaddr) const { return mapping_ + (vmaddr - low_); }
};

} // namespace host::macho

#endif
