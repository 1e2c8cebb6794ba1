// The Mach-O format's numbers that our loader reads, under the format's own names, so that the
// decoder, the rules and the Python reader of the build (machofile.py) speak of the same
// things: file and load-command kinds, segment protections, section flags, and the opcodes of
// the rebase, bind and lazy-bind streams and the export trie. Written from the format's
// published layout.
#ifndef HOST_MACHO_FORMAT_H
#define HOST_MACHO_FORMAT_H

#include <cstdint>

namespace host::macho {

// Headers.
constexpr uint32_t MH_MAGIC = 0xFEEDFACE, MH_MAGIC_64 = 0xFEEDFACF, FAT_MAGIC = 0xCAFEBABE,
                   FAT_MAGIC_64 = 0xCAFEBABF;
constexpr uint32_t CPU_TYPE_I386 = 7, CPU_TYPE_X86_64 = 0x01000007, CPU_TYPE_ARM64 = 0x0100000C;
// The subtype's low bits; the top byte holds capability bits.
constexpr uint32_t CPU_SUBTYPE_MASK = 0xFF000000, CPU_SUBTYPE_I386_ALL = 3,
                   CPU_SUBTYPE_X86_64_ALL = 3, CPU_SUBTYPE_X86_64_H = 8, CPU_SUBTYPE_ARM64_ALL = 0,
                   CPU_SUBTYPE_ARM64_V8 = 1, CPU_SUBTYPE_ARM64E = 2;
// What x86_64's host_info reports on a processor before Haswell; the capability bit of a
// 64-bit library, and arm64e's, which marks a versioned pointer-authentication ABI.
constexpr uint32_t CPU_SUBTYPE_X86_ARCH1 = 4, CPU_SUBTYPE_LIB64 = 0x80000000,
                   CPU_SUBTYPE_PTRAUTH_ABI = 0x80000000;
constexpr uint32_t MH_DYLIB = 6, MH_BUNDLE = 8;
constexpr uint32_t MH_WEAK_DEFINES = 0x8000, MH_BINDS_TO_WEAK = 0x10000,
                   MH_HAS_TLV_DESCRIPTORS = 0x800000;
constexpr uint32_t kHeaderSize32 = 28, kHeaderSize64 = 32, kFatArchSize = 20, kFatArchSize64 = 32;

// Pages: an Intel Mac's of 4 KiB, Apple Silicon's of 16 KiB, to which a segment's address and a
// universal file's slice are aligned. The loaders round a segment's memory to 4 KiB.
constexpr uint64_t kPage = 4096, kArm64Page = 16384;
constexpr uint64_t pageOf(uint32_t cputype)
{
    return cputype == CPU_TYPE_ARM64 ? kArm64Page : kPage;
}
constexpr uint64_t pageRounded(uint64_t size)
{
    return (size + kPage - 1) / kPage * kPage;
}

// Load commands.
constexpr uint32_t LC_REQ_DYLD = 0x80000000;
constexpr uint32_t LC_SEGMENT = 0x1, LC_SYMTAB = 0x2, LC_DYSYMTAB = 0xB, LC_LOAD_DYLIB = 0xC,
                   LC_ID_DYLIB = 0xD, LC_SEGMENT_64 = 0x19, LC_UUID = 0x1B,
                   LC_CODE_SIGNATURE = 0x1D, LC_SEGMENT_SPLIT_INFO = 0x1E, LC_DYLD_INFO = 0x22,
                   LC_VERSION_MIN_MACOSX = 0x24, LC_VERSION_MIN_IPHONEOS = 0x25,
                   LC_FUNCTION_STARTS = 0x26, LC_DATA_IN_CODE = 0x29, LC_SOURCE_VERSION = 0x2A,
                   LC_VERSION_MIN_TVOS = 0x2F, LC_VERSION_MIN_WATCHOS = 0x30,
                   LC_BUILD_VERSION = 0x32, LC_ROUTINES = 0x11, LC_ROUTINES_64 = 0x1A,
                   LC_ENCRYPTION_INFO = 0x21, LC_ENCRYPTION_INFO_64 = 0x2C;
constexpr uint32_t LC_LOAD_WEAK_DYLIB = 0x18 | LC_REQ_DYLD, LC_RPATH = 0x1C | LC_REQ_DYLD,
                   LC_REEXPORT_DYLIB = 0x1F | LC_REQ_DYLD,
                   LC_LOAD_UPWARD_DYLIB = 0x23 | LC_REQ_DYLD,
                   LC_DYLD_INFO_ONLY = 0x22 | LC_REQ_DYLD,
                   LC_DYLD_EXPORTS_TRIE = 0x33 | LC_REQ_DYLD,
                   LC_DYLD_CHAINED_FIXUPS = 0x34 | LC_REQ_DYLD, LC_MAIN = 0x28 | LC_REQ_DYLD,
                   LC_FILESET_ENTRY = 0x35 | LC_REQ_DYLD;
constexpr uint32_t kMaxSegments = 255, kMaxLibraries = 4095;
// The commands whose size is fixed, with that size.
constexpr uint32_t kDyldInfoSize = 48, kSymtabSize = 24, kDysymtabSize = 80, kLinkeditDataSize = 16,
                   kUuidSize = 24, kVersionMinSize = 16, kSegmentSize32 = 56, kSegmentSize64 = 72,
                   kSectionSize32 = 68, kSectionSize64 = 80, kEncryptionInfoSize = 20,
                   kEncryptionInfo64Size = 24, kEntryPointSize = 24;

// LC_BUILD_VERSION's platforms.
constexpr uint32_t PLATFORM_MACOS = 1, PLATFORM_IOS = 2, PLATFORM_TVOS = 3, PLATFORM_WATCHOS = 4,
                   PLATFORM_MACCATALYST = 6, PLATFORM_IOSSIMULATOR = 7, PLATFORM_TVOSSIMULATOR = 8,
                   PLATFORM_WATCHOSSIMULATOR = 9;
// The last platform number dyld 4's header policy knows (mach_o/Platform.cpp, dyld-1284.13 and
// dyld-1323.3: up to PLATFORM_VISIONOS_EXCLAVEKIT).
constexpr uint32_t kLastKnownPlatform = 24;

// Segment protections.
constexpr uint32_t VM_PROT_READ = 0x1, VM_PROT_WRITE = 0x2, VM_PROT_EXECUTE = 0x4;
constexpr uint32_t SG_READ_ONLY = 0x10; // a segment dyld makes read-only after its fix-ups

// Section flags: the type in the low byte, attributes above it.
constexpr uint32_t SECTION_TYPE = 0xFF, S_ZEROFILL = 0x1, S_MOD_INIT_FUNC_POINTERS = 0x9,
                   S_MOD_TERM_FUNC_POINTERS = 0xA, S_GB_ZEROFILL = 0xC,
                   S_THREAD_LOCAL_REGULAR = 0x11, S_THREAD_LOCAL_ZEROFILL = 0x12,
                   S_THREAD_LOCAL_VARIABLES = 0x13, S_INIT_FUNC_OFFSETS = 0x16;
constexpr uint32_t S_ATTR_LOC_RELOC = 0x100, S_ATTR_EXT_RELOC = 0x200;

// Rebase stream.
constexpr uint8_t REBASE_TYPE_POINTER = 1, REBASE_TYPE_TEXT_ABSOLUTE32 = 2,
                  REBASE_TYPE_TEXT_PCREL32 = 3;
constexpr uint8_t REBASE_OPCODE_MASK = 0xF0, REBASE_IMMEDIATE_MASK = 0x0F;
constexpr uint8_t REBASE_OPCODE_DONE = 0x00, REBASE_OPCODE_SET_TYPE_IMM = 0x10,
                  REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB = 0x20,
                  REBASE_OPCODE_ADD_ADDR_ULEB = 0x30, REBASE_OPCODE_ADD_ADDR_IMM_SCALED = 0x40,
                  REBASE_OPCODE_DO_REBASE_IMM_TIMES = 0x50,
                  REBASE_OPCODE_DO_REBASE_ULEB_TIMES = 0x60,
                  REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB = 0x70,
                  REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB = 0x80;

// Bind and lazy-bind streams.
constexpr uint8_t BIND_TYPE_POINTER = 1, BIND_TYPE_TEXT_ABSOLUTE32 = 2, BIND_TYPE_TEXT_PCREL32 = 3;
constexpr int64_t BIND_SPECIAL_DYLIB_SELF = 0, BIND_SPECIAL_DYLIB_MAIN_EXECUTABLE = -1,
                  BIND_SPECIAL_DYLIB_FLAT_LOOKUP = -2, BIND_SPECIAL_DYLIB_WEAK_LOOKUP = -3;
constexpr uint8_t BIND_SYMBOL_FLAGS_WEAK_IMPORT = 0x1, BIND_SYMBOL_FLAGS_NON_WEAK_DEFINITION = 0x8;
constexpr uint8_t BIND_OPCODE_MASK = 0xF0, BIND_IMMEDIATE_MASK = 0x0F;
constexpr uint8_t BIND_OPCODE_DONE = 0x00, BIND_OPCODE_SET_DYLIB_ORDINAL_IMM = 0x10,
                  BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB = 0x20,
                  BIND_OPCODE_SET_DYLIB_SPECIAL_IMM = 0x30,
                  BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM = 0x40, BIND_OPCODE_SET_TYPE_IMM = 0x50,
                  BIND_OPCODE_SET_ADDEND_SLEB = 0x60,
                  BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB = 0x70, BIND_OPCODE_ADD_ADDR_ULEB = 0x80,
                  BIND_OPCODE_DO_BIND = 0x90, BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB = 0xA0,
                  BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED = 0xB0,
                  BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB = 0xC0;

// Chained fix-ups (LC_DYLD_CHAINED_FIXUPS): the pointer formats of the chains, the marks of a
// page's start, the imports' formats.
constexpr uint16_t DYLD_CHAINED_PTR_ARM64E = 1, DYLD_CHAINED_PTR_64 = 2, DYLD_CHAINED_PTR_32 = 3,
                   DYLD_CHAINED_PTR_64_OFFSET = 6, DYLD_CHAINED_PTR_ARM64E_KERNEL = 7,
                   DYLD_CHAINED_PTR_ARM64E_USERLAND = 9, DYLD_CHAINED_PTR_ARM64E_USERLAND24 = 12;
constexpr uint16_t DYLD_CHAINED_PTR_START_NONE = 0xFFFF, DYLD_CHAINED_PTR_START_MULTI = 0x8000,
                   DYLD_CHAINED_PTR_START_LAST = 0x8000;
constexpr uint32_t DYLD_CHAINED_IMPORT = 1, DYLD_CHAINED_IMPORT_ADDEND = 2,
                   DYLD_CHAINED_IMPORT_ADDEND64 = 3;
// The bind opcode old arm64e images thread their chains with, and its two sub-opcodes.
constexpr uint8_t BIND_OPCODE_THREADED = 0xD0,
                  BIND_SUBOPCODE_THREADED_SET_BIND_ORDINAL_TABLE_SIZE_ULEB = 0x00,
                  BIND_SUBOPCODE_THREADED_APPLY = 0x01;

// Export trie.
constexpr uint64_t EXPORT_SYMBOL_FLAGS_KIND_MASK = 0x03, EXPORT_SYMBOL_FLAGS_KIND_REGULAR = 0x00,
                   EXPORT_SYMBOL_FLAGS_KIND_THREAD_LOCAL = 0x01,
                   EXPORT_SYMBOL_FLAGS_KIND_ABSOLUTE = 0x02,
                   EXPORT_SYMBOL_FLAGS_WEAK_DEFINITION = 0x04, EXPORT_SYMBOL_FLAGS_REEXPORT = 0x08,
                   EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER = 0x10;

} // namespace host::macho

#endif
