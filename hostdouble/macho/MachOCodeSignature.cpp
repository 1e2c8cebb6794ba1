// The code signature as the Mac's kernel checks it. As dyld registers a module's signature,
// the kernel checks its structure (cs_validate_csblob): the superblob, its code directories by
// the release's rules (hash types, page sizes, from 10.12 every directory and none two of one
// hash type), and the entitlements' hash; dyld registers an arm64 module's always, an Intel
// module's from 10.9 (see the rule table). For arm64 code, which the Mac runs only signed, the
// best-ranked directory by hash type (SHA-384, then SHA-256, its truncated form, then SHA-1)
// must also hash every page of the file before the signature, each page matching: a module
// changed after signing is killed on a Mac the moment its code runs; here it is refused at
// load.
#include "MachOCodeSignature.h"

#include "MachOFormat.h"
#include "MachOHashes.h"
#include "MachORuleTable.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace host::macho {
namespace {

constexpr uint32_t CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0, CSMAGIC_CODEDIRECTORY = 0xFADE0C02,
                   CSMAGIC_EMBEDDED_ENTITLEMENTS = 0xFADE7171;
constexpr uint32_t CSSLOT_CODEDIRECTORY = 0, CSSLOT_ENTITLEMENTS = 5,
                   CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000,
                   CSSLOT_ALTERNATE_CODEDIRECTORY_MAX = 5;
constexpr uint32_t CS_SUPPORTSTEAMID = 0x20200;
constexpr uint64_t kCodeDirectoryHeader = 44; // up to and with the page size and spare2

// How the kernel ranks a code directory by its hash type: higher is better, 0 unknown.
int hashRank(uint8_t hashType)
{
    switch (hashType) {
    case CS_HASHTYPE_SHA384: return 4;
    case CS_HASHTYPE_SHA256: return 3;
    case CS_HASHTYPE_SHA256_TRUNCATED: return 2;
    case CS_HASHTYPE_SHA1: return 1;
    default: return 0;
    }
}

struct Blob {
    uint32_t type;
    Bytes bytes;
};

// The superblob's index: its count within its length, each blob's header and length inside
// what follows its offset (cs_validate_blob).
std::vector<Blob> superblob(Bytes signature)
{
    if (signature.u32be(0, "the code signature") != CSMAGIC_EMBEDDED_SIGNATURE)
        // refusal: signature.superblob
        fail("the code signature is no embedded signature");
    const uint32_t length = signature.u32be(4, "the code signature");
    const uint32_t count = signature.u32be(8, "the code signature");
    if (length < 12 || length > signature.size || count > (length - 12) / 8)
        // refusal: signature.superblob
        fail("the code signature's superblob has a length of " + std::to_string(length) +
             " and a count of " + std::to_string(count) + ", which do not fit its " +
             std::to_string(signature.size) + " bytes");
    const Bytes whole = signature.sub(0, length, "the code signature");
    std::vector<Blob> blobs;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t type = whole.u32be(12 + 8 * uint64_t(i), "the code signature's index");
        const uint32_t offset = whole.u32be(16 + 8 * uint64_t(i), "the code signature's index");
        if (offset > length || length - offset < 8)
            // refusal: signature.blob-bounds
            fail("a code signature blob lies past the superblob's end");
        const uint32_t size = whole.u32be(offset + 4, "a code signature blob");
        if (size > length - offset)
            // refusal: signature.blob-bounds
            fail("a code signature blob runs past the superblob's end");
        blobs.push_back(Blob{type, whole.sub(offset, size, "a code signature blob")});
    }
    return blobs;
}

bool codeDirectorySlot(uint32_t type)
{
    return type == CSSLOT_CODEDIRECTORY ||
           (type >= CSSLOT_ALTERNATE_CODEDIRECTORIES &&
            type < CSSLOT_ALTERNATE_CODEDIRECTORIES + CSSLOT_ALTERNATE_CODEDIRECTORY_MAX);
}

// Whether a string at `offset` ends inside the code directory.
bool nulTerminatedAt(Bytes cd, uint32_t offset)
{
    return offset < cd.size && std::memchr(cd.data + offset, 0, cd.size - offset) != nullptr;
}

// Whether the release's kernel knows the hash type.
bool knownHashType(uint8_t type, const MacSystem &system)
{
    if (!ruleHolds(Rule::Sha256CodeDirectories, system, 0))
        return type == CS_HASHTYPE_SHA1;
    if (!ruleHolds(Rule::EveryCodeDirectory, system, 0))
        return type != CS_HASHTYPE_SHA384 && hashRank(type) > 0;
    return hashRank(type) > 0;
}

// One code directory as cs_validate_codedirectory checks it: its page size one the kernel
// takes (4 KiB on an Intel Mac; on arm64 4 or 16 KiB, or anything between on 11 and 12), a
// hash type it knows, the hash slots, identifier (optional) and team identifier inside it.
void checkCodeDirectory(Bytes cd, uint32_t cputype, const MacSystem &system)
{
    cd.need(0, kCodeDirectoryHeader, "the code directory");
    const uint32_t version = cd.u32be(8, "the code directory");
    const uint32_t hashOffset = cd.u32be(16, "the code directory");
    const uint32_t identOffset = cd.u32be(20, "the code directory");
    const uint32_t specialSlots = cd.u32be(24, "the code directory");
    const uint32_t slots = cd.u32be(28, "the code directory");
    const uint8_t size = cd.data[36], type = cd.data[37], pageShift = cd.data[39];
    const bool anyShift = ruleHolds(Rule::AnyCodePageShift, system, 0);
    if (cputype != CPU_TYPE_ARM64 && pageShift != 12)
        // refusal: signature.page-size-intel
        fail("the code directory's pages are 2^" + std::to_string(pageShift) +
             " bytes; an Intel Mac's kernel takes 4 KiB pages only");
    if (anyShift ? pageShift < 12 || pageShift > 14 : pageShift != 12 && pageShift != 14)
        // refusal: signature.page-size
        fail("the code directory's pages are 2^" + std::to_string(pageShift) + " bytes; " +
             system.name() + "'s kernel takes " +
             (anyShift ? "4 KiB to 16 KiB pages" : "4 KiB or 16 KiB pages only"));
    if (!knownHashType(type, system))
        // refusal: signature.hash-type
        fail("the code directory's hash type " + std::to_string(type) + " is none " +
             system.name() + "'s kernel knows");
    if (size != hashSize(type))
        // refusal: signature.code-directory
        fail("the code directory's hashes are " + std::to_string(size) +
             " bytes, not the size of its hash type " + std::to_string(type));
    if (hashOffset > cd.size || hashOffset / size < specialSlots ||
        (cd.size - hashOffset) / size < slots)
        // refusal: signature.code-directory
        fail("the code directory's hash slots lie outside it");
    if (identOffset > cd.size || (identOffset && !nulTerminatedAt(cd, identOffset)))
        // refusal: signature.code-directory
        fail("the code directory's identifier lies outside it or has no terminating NUL");
    if (version >= CS_SUPPORTSTEAMID && cd.size >= 52) {
        const uint32_t teamOffset = cd.u32be(48, "the code directory");
        if (teamOffset && (teamOffset > cd.size || !nulTerminatedAt(cd, teamOffset)))
            // refusal: signature.code-directory
            fail("the code directory's team identifier lies outside it or has no terminating "
                 "NUL");
    }
}

// Every code directory of the superblob checked, none two of one hash type; the best-ranked.
// Before 10.12 the kernel reads only the one in CSSLOT_CODEDIRECTORY.
Bytes bestCodeDirectory(const std::vector<Blob> &blobs, uint32_t cputype, const MacSystem &system)
{
    const bool every = ruleHolds(Rule::EveryCodeDirectory, system, 0);
    const Bytes *best = nullptr;
    int bestRank = 0;
    for (const Blob &b : blobs) {
        if (!codeDirectorySlot(b.type) || (!every && b.type != CSSLOT_CODEDIRECTORY))
            continue;
        if (b.bytes.u32be(0, "a code directory") != CSMAGIC_CODEDIRECTORY)
            // refusal: signature.code-directory-magic
            fail("the code signature's slot " + hex(b.type) + " holds no code directory");
        checkCodeDirectory(b.bytes, cputype, system);
        const int rank = hashRank(b.bytes.data[37]);
        if (rank == bestRank)
            // refusal: signature.two-of-a-hash-type
            fail("the code signature has two code directories of hash type " +
                 std::to_string(b.bytes.data[37]) + ", which the Mac's kernel refuses");
        if (rank > bestRank)
            best = &b.bytes, bestRank = rank;
    }
    if (best == nullptr)
        // refusal: signature.code-directory-missing
        fail("the code signature has no code directory");
    return *best;
}

// The entitlements blob, the one special slot the kernel hashes for a module: at most one,
// of its magic, matching its slot; a slot without a blob must be zero (csblob_get_entitlements).
void checkEntitlements(const std::vector<Blob> &blobs, Bytes cd)
{
    const Blob *entitlements = nullptr;
    for (const Blob &b : blobs) {
        if (b.type != CSSLOT_ENTITLEMENTS)
            continue;
        if (b.bytes.u32be(0, "the entitlements") != CSMAGIC_EMBEDDED_ENTITLEMENTS || entitlements)
            // refusal: signature.entitlements-blob
            fail("the code signature's entitlements are not one blob of their kind");
        entitlements = &b;
    }
    const uint32_t hashOffset = cd.u32be(16, "the code directory");
    const uint32_t specialSlots = cd.u32be(24, "the code directory");
    const uint8_t size = cd.data[36], type = cd.data[37];
    if (specialSlots < CSSLOT_ENTITLEMENTS) {
        if (entitlements)
            // refusal: signature.entitlements-hash
            fail("the code signature has entitlements its code directory does not hash");
        return;
    }
    const unsigned char *slot = cd.data + hashOffset - uint64_t(CSSLOT_ENTITLEMENTS) * size;
    unsigned char hash[48] = {};
    if (entitlements)
        digest(type, entitlements->bytes, hash);
    if (std::memcmp(hash, slot, size) != 0)
        // refusal: signature.entitlements-hash
        fail("the code signature's entitlements slot does not match its blob");
}

// The signature as the kernel checks it when dyld registers it; its best code directory.
Bytes checkRegisteredSignature(const LoadCommands &image, const MacSystem &system)
{
    const Range sig = image.codeSignature;
    const std::vector<Blob> blobs =
        superblob(image.file.sub(sig.offset, sig.size, "the code signature"));
    const Bytes cd = bestCodeDirectory(blobs, image.cputype, system);
    if (ruleHolds(Rule::EveryCodeDirectory, system, 0))
        checkEntitlements(blobs, cd);
    if (cd.u32be(32, "the code directory") < sig.offset &&
        ruleHolds(Rule::SignatureCoversTheFile, system, 0))
        fail("the code signature does not cover the whole module before it (" + system.name() +
             ")");
    return cd;
}

} // namespace

void checkCodeSignature(const LoadCommands &image, const Segment &linkedit, const MacSystem &system)
{
    const Range sig = image.codeSignature;
    const bool none = sig.size == 0 || (sig.offset == 0 &&
                                        ruleHolds(Rule::SignatureAtZeroIgnored, system, image.sdk));
    if (image.cputype != CPU_TYPE_ARM64) {
        if (!none && ruleHolds(Rule::IntelSignatureRegistered, system, image.sdk))
            checkRegisteredSignature(image, system);
        return;
    }
    if (none)
        // refusal: signature.arm64-unsigned
        fail("the arm64 module has no code signature, and the Mac runs no unsigned arm64 code");
    if (sig.offset < linkedit.fileoff ||
        uint64_t(sig.offset) + sig.size != linkedit.fileoff + linkedit.filesize)
        // refusal: signature.arm64-signature-place
        fail("the code signature does not lie at the end of __LINKEDIT");
    const Bytes cd = checkRegisteredSignature(image, system);
    const uint32_t hashOffset = cd.u32be(16, "the code directory");
    const uint32_t slots = cd.u32be(28, "the code directory");
    const uint32_t codeLimit = cd.u32be(32, "the code directory");
    const uint8_t size = cd.data[36], type = cd.data[37], pageShift = cd.data[39];
    const uint64_t page = uint64_t(1) << pageShift;
    // Every page before the signature must be hashed: the kernel kills an arm64 process that
    // runs a page its directory does not hash. Slots past the pages are never read.
    if (codeLimit != sig.offset || slots < (codeLimit + page - 1) / page)
        // refusal: signature.arm64-page-hash
        fail("the code signature does not cover the whole module before it");
    unsigned char hash[48];
    for (uint32_t i = 0; uint64_t(i) * page < codeLimit; i++) {
        uint64_t start = i * page, length = std::min<uint64_t>(page, codeLimit - start);
        digest(type, image.file.sub(start, length, "a signed page"), hash);
        if (std::memcmp(hash, cd.data + hashOffset + uint64_t(i) * size, size) != 0)
            // refusal: signature.arm64-page-hash
            fail("page " + std::to_string(i) +
                 " of the arm64 code does not match its code signature: the module was changed "
                 "after it was signed");
    }
}

} // namespace host::macho
