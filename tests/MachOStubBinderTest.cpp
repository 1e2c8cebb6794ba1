// Lazy binding at the first call, through the module's stub helper and our dyld_stub_binder,
// as classic dyld binds (before macOS 12): what stops the process there, and with which
// message.
#include "MachOTestModule.h"
#include "AlteredModule.h"
#include "loader/ModuleLoader.h"

#include <gtest/gtest.h>

namespace {

using namespace pbtest::macho;

// The word the stub helper's header pushes (__dyld_private, where the loader caches its image)
// holding junk: dyld 2 would take it for its image and crash; ours stops the first call with
// the binder's own message. dyld 4 binds everything at load and never reads it.
// Where the stub helper's cache word lies in the file: the symbol __dyld_private where the
// symbol table names it (64-bit), or the address the i386 helper header pushes (`pushl $word`,
// its first instruction); 0 for neither.
size_t cacheWordOffset(const Module &m)
{
    if (const size_t word = m.fileOffsetOfSymbol("__dyld_private"))
        return word;
    if (m.is64)
        return 0;
    const size_t helper = m.u32(m.sectionFlags(kText, "__stub_helper") - 16);
    if (m.bytes[helper] != 0x68) // pushl imm32
        return 0;
    return size_t(m.u32(helper + 1) - m.segmentField(kData, 0) + m.segmentField(kData, 2));
}

TEST(MachOLoaderDeathTest, AJunkCacheWordStopsTheFirstCallWithTheBindersMessage)
{
    Module m = Module::built();
    const size_t word = cacheWordOffset(m);
    ASSERT_NE(word, 0u) << "no cache word found in this slice";
    std::memset(&m.bytes[word], 0x5A, m.is64 ? 8 : 4);
    Bytes bytes = m.bytes;
    pbtest::resignArm64Slices(&bytes);
    for (const MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(m.cpu))
            continue;
        SCOPED_TRACE(system.name());
        std::string error;
        auto module =
            pbtest::loadFromBytes(std::string(bytes.begin(), bytes.end()), &error, &system);
        ASSERT_TRUE(module) << error;
        if (system.atLeast(12))
            continue;
        const uintptr_t pointer = module->machoImage()->lazyPointer("_XPLMDebugString");
        ASSERT_NE(pointer, 0u);
        void (*helperEntry)(const char *);
        std::memcpy(&helperEntry, reinterpret_cast<const void *>(pointer), sizeof helperEntry);
        EXPECT_EXIT(helperEntry("a first call\n"), ::testing::ExitedWithCode(1),
                    "^dyld: lazy symbol binding failed: the stub helper's cache word holds "
                    "something other than its image");
    }
}

// Loads an altered module under each classic system (before 12) that runs its slice and
// hands `judge` the entry _strlen's lazy pointer holds before its first call: the stub
// helper's, which binds at that call.
void underEachClassicSystem(
    Bytes bytes, uint32_t cpu,
    const std::function<void(const MacSystem &, size_t (*)(const char *))> &judge)
{
    pbtest::resignArm64Slices(&bytes);
    for (const MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(cpu) || system.atLeast(12))
            continue;
        SCOPED_TRACE(system.description());
        std::string error;
        auto module =
            pbtest::loadFromBytes(std::string(bytes.begin(), bytes.end()), &error, &system);
        ASSERT_TRUE(module) << error;
        const uintptr_t pointer = module->machoImage()->lazyPointer("_strlen");
        ASSERT_NE(pointer, 0u);
        size_t (*helperEntry)(const char *);
        std::memcpy(&helperEntry, reinterpret_cast<const void *>(pointer), sizeof helperEntry);
        judge(system, helperEntry);
    }
}

// Before macOS 12 a lazy-bind entry is read at its import's first call, where dyld 2's binder
// refuses an addend and stops the process; from 12 it is bound at load, addend and all.
TEST(MachOLoaderDeathTest, ALazyEntryWithAnAddendStopsItsFirstCallBeforeMacOS12)
{
    underEachClassicSystem(lazyEntryWithAnAddend(Module::built()), Module::built().cpu,
                           [](const MacSystem &, size_t (*helperEntry)(const char *)) {
                               EXPECT_EXIT(helperEntry("a first call\n"),
                                           ::testing::ExitedWithCode(1),
                                           "^dyld: lazy symbol binding failed: bad lazy bind "
                                           "info: opcode 0x60");
                           });
}

// The lazy-bind entry of _XPLMDebugString made to bind _strlen, its DONE replaced by type
// opcodes, which classic dyld's binder passes over, so that it runs on into the next entry;
// that one's import renamed to one the system lacks. Gives the missing name.
std::string lazyEntryWithoutItsDone(Module &m)
{
    const std::string from("\x40_XPLMDebugString\0\x90\0", 20),
        to = std::string("\x40_strlen\0\x90", 10) + std::string(10, '\x51');
    const auto at =
        std::search(m.bytes.begin() + m.streamStart(3), m.bytes.end(), from.begin(), from.end(),
                    [](unsigned char b, char c) { return b == uint8_t(c); });
    EXPECT_NE(at, m.bytes.end());
    std::copy(to.begin(), to.end(), at);
    // The next entry's name, after its BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM.
    auto name = std::find(at + 20, m.bytes.end(), uint8_t(0x40)) + 1;
    while (*name != '_')
        name = std::find(name, m.bytes.end(), uint8_t(0x40)) + 1;
    const auto end = std::find(name, m.bytes.end(), uint8_t(0));
    *(end - 1) = *(end - 1) == 'Q' ? 'R' : 'Q';
    return std::string(name, end);
}

// Classic dyld binds lazy entries on until one is followed by its DONE, save where the
// simulator makes it strict (10.12 to 11): a missing import in the next entry then stops the
// first call of the one before it.
TEST(MachOLoaderDeathTest, ALazyEntryWithoutItsDoneBindsTheNextToo)
{
    Module m = Module::built();
    const std::string missing = lazyEntryWithoutItsDone(m);
    underEachClassicSystem(
        m.bytes, m.cpu, [&](const MacSystem &system, size_t (*helperEntry)(const char *)) {
            if (strictClassic(system, m)) {
                EXPECT_EQ(helperEntry("four"), 4u);
                return;
            }
            EXPECT_EXIT(helperEntry("a first call\n"), ::testing::ExitedWithCode(1),
                        "^dyld: lazy symbol binding failed: Symbol not found: " + missing);
        });
}

// The lazy-bind stream cut just after the DO_BIND of the entry that binds _strlen (the one of
// _XPLMDebugString, renamed): classic dyld binds on past it, and from 10.12 its binder refuses
// the stream's end there ("bad lazy bind info"); dyld-360.14 and before stop at the end.
TEST(MachOLoaderDeathTest, ALazyEntryEndingTheStreamWithoutItsDone)
{
    Module m = Module::built();
    const std::string from("\x40_XPLMDebugString\0\x90\0", 20),
        to("\x40_strlen\0\x90\0\0\0\0\0\0\0\0\0\0", 20);
    const auto at =
        std::search(m.bytes.begin() + m.streamStart(3), m.bytes.end(), from.begin(), from.end(),
                    [](unsigned char b, char c) { return b == uint8_t(c); });
    ASSERT_NE(at, m.bytes.end());
    std::copy(to.begin(), to.end(), at);
    m.put32(m.streamField(3) + 4, uint32_t(at - m.bytes.begin()) + 10 - m.u32(m.streamField(3)));
    underEachClassicSystem(
        m.bytes, m.cpu, [&](const MacSystem &system, size_t (*helperEntry)(const char *)) {
            if (!system.atLeast(10, 12) || strictClassic(system, m)) {
                EXPECT_EQ(helperEntry("four"), 4u);
                return;
            }
            EXPECT_EXIT(
                helperEntry("a first call\n"), ::testing::ExitedWithCode(1),
                "^dyld: lazy symbol binding failed: bad lazy bind info: the entry at 0x[0-9a-f]+ "
                "runs to the stream's end without its DONE");
        });
}

#if defined(__x86_64__) || defined(__i386__)
// Calls fn with the stack one word off its 16-byte alignment, as code built without the
// Mac's alignment would.
extern "C" void pbtestCallMisaligned(void (*fn)());
#if defined(__x86_64__)
asm(R"(
    .text
    .globl pbtestCallMisaligned
    .type pbtestCallMisaligned, @function
pbtestCallMisaligned:
    pushq %rbp
    movq %rsp, %rbp
    andq $-16, %rsp
    subq $8, %rsp
    call *%rdi
    movq %rbp, %rsp
    popq %rbp
    ret
    .size pbtestCallMisaligned, .-pbtestCallMisaligned
)");
#else
asm(R"(
    .text
    .globl pbtestCallMisaligned
    .type pbtestCallMisaligned, @function
pbtestCallMisaligned:
    pushl %ebp
    movl %esp, %ebp
    movl 8(%ebp), %eax
    andl $-16, %esp
    subl $4, %esp
    call *%eax
    movl %ebp, %esp
    popl %ebp
    ret
    .size pbtestCallMisaligned, .-pbtestCallMisaligned
)");
#endif

TEST(MachOLoaderDeathTest, AFirstCallWithAMisalignedStackStopsNamingTheImport)
{
    // Under a loader that binds at first call, the import's lazy pointer still leads to its
    // stub-helper entry, and so to dyld_stub_binder.
    std::string error;
    const MacSystem oldest = host::macho::oldestSystemFor(Module::built().cpu);
    std::unique_ptr<host::LoadedModule> module =
        host::LoadedModule::load(PB_TEST_MODULE, &error, host::LoadOptions{&oldest, {}});
    ASSERT_TRUE(module) << error;
    const uintptr_t pointer = module->machoImage()->lazyPointer("_XPLMDebugString");
    ASSERT_NE(pointer, 0u);
    void (*helperEntry)();
    std::memcpy(&helperEntry, reinterpret_cast<const void *>(pointer), sizeof helperEntry);
    EXPECT_EXIT(pbtestCallMisaligned(helperEntry), ::testing::ExitedWithCode(1),
                "the first call of _XPLMDebugString reached dyld_stub_binder with a stack not "
                "16-byte aligned");
}
#endif

} // namespace
