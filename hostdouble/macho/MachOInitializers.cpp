// A loaded module's initializers, run as the system's loader runs them once its fix-ups are
// applied: classic dyld (ImageLoaderMachO::doModInitFunctions) calls each __mod_init_func
// entry in turn, from 10.8 refusing one outside the image, from 10.12 a section outside its
// segment, and from 10.15 reads __init_offsets too; dyld 4 (Loader::findAndRunAllInitializers,
// MachOAnalyzer::forEachInitializer) calls only entries in an executable segment, stops at the
// first that is not and drops the error, so the module loads. What the Mac would crash at (a
// call outside the image or into memory that is not executable) is refused, never called.
#include "MachOLoader.h"

#include "MachODecode.h"
#include "MachOFormat.h"
#include "MachORuleTable.h"

#include <cstring>

namespace host::macho {
namespace {

// As dyld calls an initializer: argc, argv, envp, apple and the program's variables. The
// simulator's own are the stand-in's to choose: its name only.
using Initializer = void (*)(int, const char *const *, const char *const *, const char *const *,
                             const void *);
const char *const kArgv[] = {"X-Plane", nullptr};
const char *const kEnvp[] = {nullptr};
const char *const kApple[] = {nullptr};

bool initializersCalled = true;

bool sectionInSegment(const Section &section, const Segment &segment)
{
    return section.addr >= segment.vmaddr && section.addr + section.size >= section.addr &&
           section.addr + section.size <= segment.vmaddr + segment.vmsize;
}

} // namespace

bool Image::inImage(uint64_t vmaddr) const
{
    for (const Segment &s : layout_->segments)
        if (vmaddr >= s.vmaddr && vmaddr - s.vmaddr < s.vmsize)
            return true;
    return false;
}

void Image::setInitializersCalled(bool called)
{
    initializersCalled = called;
}

void Image::callInitializer(uintptr_t address)
{
    initializersRun_.push_back(address);
    if (initializersCalled)
        reinterpret_cast<Initializer>(address)(1, kArgv, kEnvp, kApple, nullptr);
}

void Image::runInitializers()
{
    if (ruleHolds(Rule::InitializerErrorsDropped, system_, layout_->sdk))
        runDyld4Initializers();
    else
        runClassicInitializers();
}

// The -init of LC_ROUTINES of the image's width first (doImageInit), then section by section
// in command order (doModInitFunctions), each entry checked just before it is called.
void Image::runClassicInitializers()
{
    const LoadCommands &l = *layout_;
    const uint32_t sdk = l.sdk;
    const uintptr_t slide = uintptr_t(mapping_) - uintptr_t(low_);
    const std::string who = system_.name() + "'s loader";
    // `inImageChecked`: the loader asks containsAddress of this entry before it calls it.
    auto checkCalled = [&](uint64_t vmaddr, const std::string &which, bool inImageChecked = true) {
        if (!inImage(vmaddr)) {
            if (inImageChecked && ruleHolds(Rule::InitializersInImage, system_, sdk))
                fail(which + " points outside the module, which " + who +
                     " refuses (\"not in mapped image\")");
            // refusal: initializers.called-outside
            fail(which + " points outside the module: " + who +
                 " calls it unchecked, and the simulator would crash there");
        }
        const Segment *in = nullptr;
        for (const Segment &t : l.segments)
            if (vmaddr >= t.vmaddr && vmaddr - t.vmaddr < t.vmsize)
                in = &t;
        // refusal: initializers.not-executable
        if (!(in->initprot & VM_PROT_EXECUTE))
            fail(which + " points into segment " + in->name + ", which is not executable: " + who +
                 " calls it, and the simulator would crash there");
    };
    if (l.hasRoutines && l.routinesOfItsWidth) {
        const uint64_t vmaddr = l.routinesInit;
        checkCalled(vmaddr, "the -init initializer of LC_ROUTINES (" + hex(vmaddr) + ")");
        callInitializer(uintptr_t(at(vmaddr)));
    }
    for (const Segment &s : l.segmentCommands)
        for (const Section &section : s.sections) {
            const uint32_t type = section.flags & SECTION_TYPE;
            const bool offsets =
                type == S_INIT_FUNC_OFFSETS && ruleHolds(Rule::InitOffsetsRead, system_, sdk);
            if (type != S_MOD_INIT_FUNC_POINTERS && !offsets)
                continue;
            const std::string name = "section " + s.name + "," + section.name;
            if (!sectionInSegment(section, s) &&
                ruleHolds(offsets ? Rule::InitOffsetsRead : Rule::ModInitSectionInSegment, system_,
                          sdk))
                fail(name + " of initializers lies outside its segment, which " + who + " refuses");
            if (offsets && (s.initprot & VM_PROT_WRITE))
                // refusal: initializers.init-offsets-writable
                fail(name + " of initializer offsets is in a writable segment, which " + who +
                     " refuses");
            const unsigned width = offsets ? 4 : l.pointerSize;
            for (uint64_t j = 0; j < section.size / width; j++) {
                const uint64_t slot = section.addr + j * width;
                // refusal: initializers.read-outside
                if (!inImage(slot) || !inImage(slot + width - 1))
                    fail(name + " runs outside the module: " + who +
                         " would read its initializers there, and most likely crash");
                uint64_t entry = 0;
                std::memcpy(&entry, at(slot), width); // little-endian, as every Mac slice
                // A pointer as rebased; an offset from the header.
                const uint64_t vmaddr = offsets ? (uint64_t(header_ - mapping_) + low_ + entry)
                                                : uint64_t(uintptr_t(entry) - slide);
                const std::string which = name + " entry " + std::to_string(j) + " (" +
                                          hex(offsets ? entry : vmaddr) + ")";
                // 10.15 holds an offset to its segment's file size, not to the image.
                const bool bySegmentFile =
                    offsets && ruleHolds(Rule::InitOffsetInSegmentFileSize, system_, sdk);
                if (bySegmentFile && entry > s.filesize)
                    // refusal: initializers.init-offset-past-segment-file-size
                    fail(which + " lies past the file bytes of its segment " + s.name + ", which " +
                         who + " refuses (\"not in mapped image\")");
                checkCalled(vmaddr, which, !bySegmentFile);
                callInitializer(uintptr_t(at(vmaddr)));
            }
        }
}

// forEachInitializer: the executable segments first; then every __mod_init_func section, each
// pointer in one of them, the first that is not ending the walk; then every __init_offsets
// section likewise. Each error is dropped: the entries before it have run, none after it does.
// To 15.3 a section past its segment's file bytes ends the walk; from 15.4 it is read on, and
// an entry read past the image is where the Mac would crash.
void Image::runDyld4Initializers()
{
    const LoadCommands &l = *layout_;
    const uintptr_t slide = uintptr_t(mapping_) - uintptr_t(low_);
    const bool inFileBytes = ruleHolds(Rule::InitSectionInFileBytes, system_, l.sdk);
    auto executable = [&](uint64_t vmaddr) {
        for (const Segment &s : l.segmentCommands)
            if ((s.initprot & VM_PROT_EXECUTE) && vmaddr >= s.vmaddr &&
                vmaddr - s.vmaddr < s.vmsize)
                return true;
        return false;
    };
    // LC_ROUTINES of either width first: one outside an executable segment is skipped, its
    // error dropped, and the walk goes on.
    if (l.hasRoutines && executable(l.routinesInit) && inImage(l.routinesInit))
        callInitializer(uintptr_t(at(l.routinesInit)));
    for (const uint32_t kind : {S_MOD_INIT_FUNC_POINTERS, S_INIT_FUNC_OFFSETS}) {
        const bool offsets = kind == S_INIT_FUNC_OFFSETS;
        const unsigned width = offsets ? 4 : l.pointerSize;
        bool stop = false;
        for (const Segment &s : l.segmentCommands)
            for (const Section &section : s.sections) {
                if (stop || (section.flags & SECTION_TYPE) != kind)
                    continue;
                // "bad size", "extends beyond its segment", "not pointer aligned", and for
                // offsets "must be in read-only segment": each stops the walk.
                const bool pastFileBytes = section.addr < s.vmaddr ||
                                           section.addr + section.size < section.addr ||
                                           section.addr + section.size > s.vmaddr + s.filesize;
                if (section.size % width || (inFileBytes && pastFileBytes) ||
                    section.addr % width || (offsets && (s.initprot & VM_PROT_WRITE))) {
                    stop = true;
                    continue;
                }
                for (uint64_t j = 0; j < section.size / width && !stop; j++) {
                    const uint64_t slot = section.addr + j * width;
                    // refusal: initializers.read-outside-dyld4
                    if (!inImage(slot) || !inImage(slot + width - 1))
                        fail("section " + s.name + "," + section.name +
                             " runs outside the module: " + system_.name() +
                             "'s loader would read its initializers there, and most likely "
                             "crash");
                    uint64_t entry = 0;
                    std::memcpy(&entry, at(slot), width);
                    const uint64_t vmaddr = offsets ? uint64_t(header_ - mapping_) + low_ + entry
                                                    : uint64_t(uintptr_t(entry) - slide);
                    if (!executable(vmaddr) || !inImage(vmaddr))
                        stop = true;
                    else
                        callInitializer(uintptr_t(at(vmaddr)));
                }
            }
    }
}

} // namespace host::macho
