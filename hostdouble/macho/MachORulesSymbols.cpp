// The rules on a module's symbol tables: where the symbol, string and indirect symbol tables
// lie, and the dynamic symbol table's parts of the symbol table, as classic dyld's
// sniffLoadCommands asks them on 10.12 to 11. No other loader of a plug-in, nor ours, reads the
// tables at load.
#include "MachORulesParts.h"

#include "MachOFormat.h"
#include "MachORuleTable.h"

namespace host::macho {

// The symbol table's parts that the dynamic symbol table names, as sniffLoadCommands checks
// them on 10.12 to 11 where the module has an LC_SYMTAB: each part's first index and its count
// no more than the table's entries, and the two together not wrapping around, each on its own
// (not their sum). Nothing of ours reads the parts, so elsewhere they are left unread, as the
// Mac leaves them.
void checkSymbolTables(const LoadCommands &image, const MacSystem &system)
{
    if (!image.hasSymtab || !ruleHolds(Rule::SymbolTablesInLinkEdit, system, image.sdk))
        return;
    const DynamicSymbolTable &d = image.dysymtab;
    const uint32_t n = image.symtab.nsyms;
    const struct {
        uint32_t first, count;
        const char *what;
    } parts[] = {{d.ilocalsym, d.nlocalsym, "local"},
                 {d.iextdefsym, d.nextdefsym, "defined external"},
                 {d.iundefsym, d.nundefsym, "undefined"}};
    for (const auto &p : parts)
        if (p.first > n || p.count > n || uint32_t(p.first + p.count) < p.first)
            fail(std::string("the dynamic symbol table's ") + p.what +
                 " symbols run past the symbol table's " + std::to_string(n) + " entries (" +
                 ruleReason(Rule::SymbolTablesInLinkEdit, system, image.sdk) + ")");
}

// The symbol, string and indirect symbol tables as sniffLoadCommands checks them (10.12 to
// 11), in its 32-bit arithmetic, where the module has an LC_SYMTAB. Each table's start is
// asked against __LINKEDIT's start but its size only against __LINKEDIT's size; the strings'
// end may pass __LINKEDIT's within its last page (rdar 24220313) unless the simulator is
// strict, and the strings' start is asked only against the symbol table's end. The symbol
// table's alignment is asked whatever its count.
void checkSymbolTablePlaces(const LoadCommands &image, const Segment &linkedit,
                            const MacSystem &system)
{
    if (!image.hasSymtab || !ruleHolds(Rule::SymbolTablesInLinkEdit, system, image.sdk))
        return;
    const SymbolTable &t = image.symtab;
    const DynamicSymbolTable &d = image.dysymtab;
    const uint32_t begin = uint32_t(linkedit.fileoff);
    const uint32_t end = begin + uint32_t(linkedit.filesize);
    const bool strict = ruleHolds(Rule::StrictLinkEdit, system, image.sdk);
    auto refuse = [&](const std::string &what, Rule rule) {
        fail(what + " (" + ruleReason(rule, system, image.sdk) + ")");
    };
    const Rule in = Rule::SymbolTablesInLinkEdit;
    if ((t.nsyms > 0 || ruleHolds(Rule::EmptySymbolTableInLinkEdit, system, image.sdk)) &&
        t.symoff < begin)
        refuse("the symbol table at " + hex(t.symoff) + " underruns __LINKEDIT",
               t.nsyms > 0 ? in : Rule::EmptySymbolTableInLinkEdit);
    if (t.nsyms > 0x10000000)
        refuse("the symbol table of " + std::to_string(t.nsyms) + " entries is too large", in);
    const uint32_t symbolsSize = t.nsyms * (image.is64 ? 16 : 12);
    if (symbolsSize > linkedit.filesize)
        refuse("the symbol table overruns __LINKEDIT: it is larger than the segment", in);
    if (uint32_t(t.symoff + symbolsSize) < t.symoff)
        refuse("the symbol table's size wraps", in);
    if (uint32_t(t.symoff + symbolsSize) > t.stroff)
        refuse("the symbol table overlaps the symbol strings after it", in);
    const uint32_t stringsEnd = t.stroff + t.strsize;
    if (stringsEnd < t.stroff)
        refuse("the symbol strings' size wraps", in);
    if (stringsEnd > end && (strict || stringsEnd > ((end + 4095) & ~uint32_t(4095))))
        refuse("the symbol strings overrun __LINKEDIT" +
                   std::string(strict ? "" : ", past the page it ends in"),
               strict ? Rule::StrictLinkEdit : in);
    if (t.symoff % image.pointerSize && ruleHolds(Rule::SymbolTableAligned, system, image.sdk))
        refuse("the symbol table at " + hex(t.symoff) + " is not aligned to " +
                   std::to_string(image.pointerSize) + " bytes",
               Rule::SymbolTableAligned);
    if (d.nindirectsyms == 0)
        return;
    if (d.indirectsymoff < begin)
        refuse("the indirect symbol table at " + hex(d.indirectsymoff) + " underruns __LINKEDIT",
               in);
    if (d.nindirectsyms > 0x10000000)
        refuse("the indirect symbol table of " + std::to_string(d.nindirectsyms) +
                   " entries is too large",
               in);
    const uint32_t indirectSize = d.nindirectsyms * 4;
    if (indirectSize > linkedit.filesize)
        refuse("the indirect symbol table overruns __LINKEDIT: it is larger than the segment", in);
    if (uint32_t(d.indirectsymoff + indirectSize) < d.indirectsymoff)
        refuse("the indirect symbol table's size wraps", in);
    if (strict && uint32_t(d.indirectsymoff + indirectSize) > t.stroff)
        refuse("the indirect symbol table overruns the symbol strings after it",
               Rule::StrictLinkEdit);
}

} // namespace host::macho
