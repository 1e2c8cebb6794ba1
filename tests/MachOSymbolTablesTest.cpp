// The symbol tables and the link-edit data, as classic dyld judges where they lie (10.12 to
// 11); elsewhere unread at load.
#include "MachOTestModule.h"

#include <gtest/gtest.h>

namespace {

using namespace pbtest::macho;

// The module with a symbol table of no entries, and none in the dynamic symbol table's parts.
Module &withoutSymbols(Module &m)
{
    m.put32(m.command(kLcSymtab).pos + 12, 0);
    for (size_t field = 8; field < 32; field += 4)
        m.put32(m.command(kLcDysymtab).pos + field, 0);
    return m;
}

// Where __LINKEDIT ends in the file, and where the page it ends in does.
uint64_t linkEditEnd(const Module &m)
{
    return m.segmentField(kLinkedit, 2) + m.segmentField(kLinkedit, 3);
}
uint64_t linkEditPageEnd(const Module &m)
{
    return roundedUp(linkEditEnd(m), 4096);
}

// The module with its symbol strings running on to `end` in the file.
Bytes stringsEndingAt(Module m, uint64_t end)
{
    const size_t symtab = m.command(kLcSymtab).pos;
    return m.put32(symtab + 20, uint32_t(end - m.u32(symtab + 16))), m.bytes;
}

} // namespace

namespace pbtest::macho {

const std::vector<Broken> symbolTableCases = {
    // Classic dyld's checks of the symbol tables (10.12 to 11), in its 32-bit arithmetic: a
    // table's start against __LINKEDIT's start, its size against __LINKEDIT's size, the
    // strings' end against __LINKEDIT's last page (its end where the simulator is strict).
    {"SymbolTableInText",
     [](Module m) { return m.put32(m.command(kLcSymtab).pos + 8, 0x100), m.bytes; },
     "the symbol table at 0x100 underruns __LINKEDIT",
     within(macosVersion(10, 12), macosVersion(11))},
    // A table of no symbols: its start asked only on 10.12 (dyld-421.1 to dyld-519.2.2), its
    // end against the strings' start and its alignment on every system that asks them.
    {"EmptySymbolTableInText",
     [](Module m) { return withoutSymbols(m).put32(m.command(kLcSymtab).pos + 8, 0x100), m.bytes; },
     "the symbol table at 0x100 underruns __LINKEDIT",
     within(macosVersion(10, 12), macosVersion(10, 12))},
    {"EmptySymbolTableAfterItsStrings",
     [](Module m) {
         const size_t symtab = m.command(kLcSymtab).pos;
         return withoutSymbols(m).put32(symtab + 8, m.u32(symtab + 16) + 8), m.bytes;
     },
     "the symbol table overlaps the symbol strings",
     within(macosVersion(10, 12), macosVersion(11))},
    {"EmptySymbolTableMisaligned",
     [](Module m) {
         const size_t symtab = m.command(kLcSymtab).pos;
         m.setSdk(macosVersion(10, 15));
         return withoutSymbols(m).put32(symtab + 8, m.u32(symtab + 8) + 2), m.bytes;
     },
     "is not aligned", within(macosVersion(10, 15), macosVersion(11))},
    // No LC_SYMTAB: classic dyld asks nothing of the tables, nor the dynamic symbol table's
    // parts; dyld 4 refuses an LC_DYSYMTAB without an LC_SYMTAB (getLinkEditLoadCommands).
    {"NoSymbolTable", [](Module m) { return m.drop(kLcSymtab).bytes; },
     "an LC_DYSYMTAB but no LC_SYMTAB", from(12)},
    {"StringTableOverlappingTheSymbolTable",
     [](Module m) {
         // The strings begin inside the symbol table and end where they did.
         const size_t symtab = m.command(kLcSymtab).pos;
         const uint32_t stroff = m.u32(symtab + 8) + 16;
         m.put32(symtab + 20, m.u32(symtab + 20) + (m.u32(symtab + 16) - stroff));
         return m.put32(symtab + 16, stroff), m.bytes;
     },
     "the symbol table overlaps the symbol strings",
     within(macosVersion(10, 12), macosVersion(11))},
    {"SymbolTableInTextWhateverTheModulesSdk",
     [](Module m) {
         return m.setSdk(macosVersion(10, 11)).put32(m.command(kLcSymtab).pos + 8, 0x100), m.bytes;
     },
     "underruns __LINKEDIT", within(macosVersion(10, 12), macosVersion(11))},
    {"LinkEditPiecesOverlapping",
     [](Module m) {
         return m.put32(m.command(kLcDysymtab).pos + 56, m.u32(m.command(kLcSymtab).pos + 8)),
                m.bytes;
     },
     "", never},
    {"RebaseInformationAfterTheLazyBindInformation",
     [](Module m) { return rebasesFollowedBy(m, 0); }, "comes before", strictClassic},
    {"UndefinedSymbolsPastTheSymbolTable",
     [](Module m) {
         return m.put32(m.command(kLcDysymtab).pos + 28, m.u32(m.command(kLcSymtab).pos + 12) + 1),
                m.bytes;
     },
     "undefined symbols run past the symbol table", within(macosVersion(10, 12), macosVersion(11))},
    {"UndefinedSymbolsEachWithinTheSymbolTableButNotTogether",
     [](Module m) {
         // The undefined symbols begin at the table's end, as many as before: each index and
         // count is within the table, their sum is not.
         return m.put32(m.command(kLcDysymtab).pos + 24, m.u32(m.command(kLcSymtab).pos + 12)),
                m.bytes;
     },
     "", never},
    // Past the file: only 10.12 to 11 ask where the tables lie; no loader reads them at load.
    // 2^28 symbols are not too many, and 64-bit ones take 2^32 bytes: 0 in 32 bits.
    {"SymbolTablePastTheEnd",
     [](Module m) { return m.put32(m.command(kLcSymtab).pos + 12, 0x10000000), m.bytes; },
     "the symbol table overruns __LINKEDIT",
     [](const MacSystem &s, const Module &m) {
         return !m.is64 && s.atLeast(10, 12) && !s.atLeast(12);
     }},
    {"SymbolTableTooLarge",
     [](Module m) { return m.put32(m.command(kLcSymtab).pos + 12, 0x10000001), m.bytes; },
     "entries is too large", within(macosVersion(10, 12), macosVersion(11))},
    {"StringTableEndingAtLinkEditsLastPage",
     [](Module m) { return stringsEndingAt(m, linkEditPageEnd(m)); },
     "the symbol strings overrun __LINKEDIT",
     [](const MacSystem &s, const Module &m) {
         return strictClassic(s, m) && linkEditPageEnd(m) != linkEditEnd(m);
     }},
    {"StringTableEndingPastLinkEditsLastPage",
     [](Module m) { return stringsEndingAt(m, linkEditPageEnd(m) + 1); },
     "the symbol strings overrun __LINKEDIT", within(macosVersion(10, 12), macosVersion(11))},
    // A string size that wraps in 32 bits, so that the strings end before they start.
    {"StringTableSizeWrapping",
     [](Module m) { return stringsEndingAt(m, (uint64_t(1) << 32) + 16); },
     "the symbol strings' size wraps", within(macosVersion(10, 12), macosVersion(11))},
    {"IndirectSymbolTablePastTheEnd",
     [](Module m) { return m.put32(m.command(kLcDysymtab).pos + 60, 0x10000000), m.bytes; },
     "the indirect symbol table overruns __LINKEDIT",
     within(macosVersion(10, 12), macosVersion(11))},
    // The indirect table's end against the strings' start: only where the simulator is strict.
    {"IndirectSymbolTableIntoTheStrings",
     [](Module m) {
         const size_t dysymtab = m.command(kLcDysymtab).pos;
         const uint32_t stroff = m.u32(m.command(kLcSymtab).pos + 16);
         return m.put32(dysymtab + 56, stroff + 4 - 4 * m.u32(dysymtab + 60)), m.bytes;
     },
     "the indirect symbol table overruns the symbol strings", strictClassic},
    {"StringTableWithoutANul",
     [](Module m) {
         size_t end = m.u32(m.command(kLcSymtab).pos + 16) + m.u32(m.command(kLcSymtab).pos + 20);
         return m.bytes[end - 1] = 'x', m.bytes;
     },
     // No loader reads the string table's end, nor do we.
     "", never},
};

} // namespace pbtest::macho

namespace {

using namespace pbtest::macho;

INSTANTIATE_TEST_SUITE_P(LoadCommands, MachOLoaderJudges, ::testing::ValuesIn(symbolTableCases),
                         caseName);

} // namespace
