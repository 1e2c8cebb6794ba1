// The code signature, as the Mac's kernel checks it for each system: always for arm64 code,
// every page matching, and for an Intel module as dyld registers it.
#include "MachOTestModule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

using namespace pbtest::macho;

// The arm64 slice's code signature; the other slices carry none, and load unchanged.
bool arm64Only(const MacSystem &, const Module &m)
{
    return m.arm64();
}

// The arm64 slice's code signature replaced by `blob`, padded to 16 bytes as the linker pads
// it; the signature still ends the file and __LINKEDIT, whose memory is its new file size,
// `pageRounded` to arm64's page or exact.
Module &withSignatureBlob(Module &m, Bytes blob, bool pageRounded)
{
    blob.resize(roundedUp(blob.size(), 16));
    m.bytes.resize(m.codeSignature());
    m.bytes.insert(m.bytes.end(), blob.begin(), blob.end());
    m.put32(m.command(kLcCodeSignature).pos + 12, uint32_t(blob.size()));
    const uint64_t linkedit = m.segmentField(kLinkedit, 2), size = m.bytes.size() - linkedit;
    m.putSegmentField(kLinkedit, 3, size);
    m.putSegmentField(kLinkedit, 1, pageRounded ? roundedUp(size, kArm64Page) : size);
    return m;
}

// The arm64 slice's signature with a second code directory after the first, in slot 0x1000:
// a copy of the first, altered by `alter` (given the copy's offset). The signature, and with
// it __LINKEDIT, grows to hold it.
Module withSecondCodeDirectory(Module m, const std::function<void(Bytes &, size_t)> &alter)
{
    if (!m.arm64())
        return m;
    const size_t cd = m.codeDirectory();
    const uint32_t cdLength = be32(m.bytes, cd + 4);
    Bytes blob(28 + 2 * size_t(cdLength), 0);
    putBe32(blob, 0, 0xFADE0CC0);
    putBe32(blob, 4, uint32_t(blob.size()));
    putBe32(blob, 8, 2);
    putBe32(blob, 12, 0), putBe32(blob, 16, 28);
    putBe32(blob, 20, 0x1000), putBe32(blob, 24, 28 + cdLength);
    for (size_t copy : {size_t(28), size_t(28) + cdLength})
        std::copy(m.bytes.begin() + cd, m.bytes.begin() + cd + cdLength, blob.begin() + copy);
    alter(blob, 28 + cdLength);
    return withSignatureBlob(m, blob, false);
}

// The arm64 slice's signature with `blobs` entitlements blobs (slot 5) after its code
// directory, which gains the five special slots the kernel reads; the entitlements' slot holds
// the first blob's hash when `matching`, zeros otherwise.
Module withEntitlements(Module m, int blobs, bool matching)
{
    if (!m.arm64())
        return m;
    const size_t old = m.codeDirectory();
    const uint32_t hashOffset = be32(m.bytes, old + 16), special = 5 * 32;
    Bytes cd(m.bytes.begin() + old, m.bytes.begin() + old + be32(m.bytes, old + 4));
    cd.insert(cd.begin() + hashOffset, special, 0);
    putBe32(cd, 4, uint32_t(cd.size())), putBe32(cd, 16, hashOffset + special), putBe32(cd, 24, 5);
    const std::string xml = "<plist><dict/></plist>";
    Bytes entitlements(8 + xml.size());
    putBe32(entitlements, 0, 0xFADE7171), putBe32(entitlements, 4, uint32_t(entitlements.size()));
    std::copy(xml.begin(), xml.end(), entitlements.begin() + 8);
    if (matching)
        host::macho::codeHash(2, entitlements.data(), entitlements.size(), &cd[hashOffset]);
    const uint32_t count = 1 + uint32_t(blobs), first = 12 + 8 * count;
    Bytes blob(first, 0);
    putBe32(blob, 0, 0xFADE0CC0), putBe32(blob, 8, count);
    putBe32(blob, 12, 0), putBe32(blob, 16, first);
    blob.insert(blob.end(), cd.begin(), cd.end());
    for (int i = 0; i < blobs; i++) {
        putBe32(blob, 20 + 8 * i, 5), putBe32(blob, 24 + 8 * i, uint32_t(blob.size()));
        blob.insert(blob.end(), entitlements.begin(), entitlements.end());
    }
    putBe32(blob, 4, uint32_t(blob.size()));
    return withSignatureBlob(m, blob, true);
}

// The Intel slice signed ad hoc, as a signing tool would: an LC_CODE_SIGNATURE and, at the
// end of __LINKEDIT, a superblob of one code directory of `hashType` over pages of
// 2^`pageShift` bytes, its code limit `shortBy` bytes before the signature (and `copies - 1`
// copies of it as alternate directories). The arm64 slice, signed already, is left as it is.
Module withIntelSignature(Module m, uint8_t hashType, uint8_t pageShift = 12, uint32_t shortBy = 0,
                          uint32_t copies = 1)
{
    if (m.arm64())
        return m;
    const uint32_t sig = uint32_t(m.bytes.size() + 15) / 16 * 16, limit = sig - shortBy;
    const std::string ident = "PhaseBlanker";
    const uint32_t page = 1u << pageShift, slots = (limit + page - 1) / page,
                   digest = host::macho::hashSize(hashType),
                   hashOffset = 44 + uint32_t(ident.size()) + 1,
                   cdSize = hashOffset + slots * digest, first = 12 + 8 * copies,
                   total = (first + copies * cdSize + 15) / 16 * 16;
    Bytes command(16, 0);
    std::memcpy(&command[0], &kLcCodeSignature, 4);
    const uint32_t fields[] = {16, sig, total};
    std::memcpy(&command[4], fields, sizeof fields);
    m.appendCommand(command);
    m.bytes.resize(sig, 0);
    const uint64_t linkedit = m.segmentField(kLinkedit, 2), end = sig + uint64_t(total);
    m.putSegmentField(kLinkedit, 3, end - linkedit);
    m.putSegmentField(kLinkedit, 1, roundedUp(end - linkedit, kIntelPage));
    Bytes blob(total, 0);
    putBe32(blob, 0, 0xFADE0CC0), putBe32(blob, 4, total), putBe32(blob, 8, copies);
    Bytes cd(cdSize, 0);
    putBe32(cd, 0, 0xFADE0C02), putBe32(cd, 4, cdSize), putBe32(cd, 8, 0x20001);
    putBe32(cd, 12, 2), putBe32(cd, 16, hashOffset), putBe32(cd, 20, 44), putBe32(cd, 28, slots);
    putBe32(cd, 32, limit);
    cd[36] = uint8_t(digest), cd[37] = hashType, cd[39] = pageShift;
    std::copy(ident.begin(), ident.end(), cd.begin() + 44);
    for (uint32_t i = 0; i < slots; i++)
        host::macho::codeHash(hashType, &m.bytes[size_t(i) * page],
                              std::min<size_t>(page, limit - size_t(i) * page),
                              &cd[hashOffset + size_t(i) * digest]);
    for (uint32_t i = 0; i < copies; i++) {
        putBe32(blob, 12 + 8 * i, i ? 0x1000 + i - 1 : 0);
        putBe32(blob, 16 + 8 * i, first + i * cdSize);
        std::copy(cd.begin(), cd.end(), blob.begin() + first + i * cdSize);
    }
    m.bytes.insert(m.bytes.end(), blob.begin(), blob.end());
    return m;
}

// An Intel module's signature is checked by the kernel as dyld registers it: from 10.9 for a
// module of SDK 10.9 or later (0: one with no platform command), on 15.4 (alone) for every
// module.
// Before 10.13 dyld reads no LC_BUILD_VERSION for the SDK (ImageLoaderMachO::sdkVersion).
Holds intelSignatureCheckedAt(uint32_t sdk)
{
    return [=](const MacSystem &s, const Module &m) {
        const uint32_t read = m.has(kLcBuildVersion) && !s.atLeast(10, 13) ? 0 : sdk;
        return !m.arm64() && s.atLeast(10, 9) &&
               (read >= macosVersion(10, 9) || s.version == macosVersion(15, 4));
    };
}
bool intelSignatureChecked(const MacSystem &s, const Module &m)
{
    return intelSignatureCheckedAt(m.sdk())(s, m);
}

// The Intel slice of SDK `sdk` signed over 16 KiB pages, which no Intel kernel takes.
Bytes intelSignatureOfSixteenKibPagesAt(Module m, uint32_t sdk)
{
    if (!m.arm64())
        m.setSdk(sdk);
    return withIntelSignature(m, 1, 14).bytes;
}

const std::vector<Broken> signatureCases = {
    // 8 KiB pages: taken by the kernels of 11 and 12, which take 4 KiB to 16 KiB.
    {"CodeDirectoryOfEightKibPages",
     [](Module m) {
         if (m.arm64()) {
             const size_t cd = m.codeDirectory();
             m.bytes[cd + 39] = 13;
             putBe32(m.bytes, cd + 28, (be32(m.bytes, cd + 32) + 8191) / 8192);
         }
         return m.bytes;
     },
     "4 KiB or 16 KiB pages only",
     [](const MacSystem &s, const Module &m) { return m.arm64() && s.atLeast(13); }},
    {"CodeDirectoryWithoutAnIdentifier",
     [](Module m) {
         if (m.arm64())
             putBe32(m.bytes, m.codeDirectory() + 20, 0);
         return m.bytes;
     },
     "", never},
    {"IntelSignatureOfSha1", [](Module m) { return withIntelSignature(m, 1).bytes; }, "", never},
    // SHA-256 from 10.11 (xnu-3248).
    {"IntelSignatureOfSha256", [](Module m) { return withIntelSignature(m, 2).bytes; },
     "hash type 2 is none",
     [](const MacSystem &s, const Module &m) {
         return intelSignatureChecked(s, m) && !s.atLeast(10, 11);
     }},
    {"IntelSignatureOfSixteenKibPages", [](Module m) { return withIntelSignature(m, 1, 14).bytes; },
     "an Intel Mac's kernel takes 4 KiB pages only", intelSignatureChecked},
    // The module's SDK on either side of 10.9, whose signatures the loaders before 15.4 and
    // from 15.5 ignore; and a module with no platform command, which they take for SDK 10.5.
    {"IntelSignatureOfSixteenKibPagesInAModuleOfSdk10_9",
     [](Module m) { return intelSignatureOfSixteenKibPagesAt(m, macosVersion(10, 9)); },
     "an Intel Mac's kernel takes 4 KiB pages only", intelSignatureCheckedAt(macosVersion(10, 9))},
    {"IntelSignatureOfSixteenKibPagesInAModuleOfSdk10_8",
     [](Module m) { return intelSignatureOfSixteenKibPagesAt(m, macosVersion(10, 9) - 1); },
     "an Intel Mac's kernel takes 4 KiB pages only", intelSignatureCheckedAt(macosVersion(10, 8))},
    {"IntelSignatureOfSixteenKibPagesInAModuleNamingNoPlatform",
     [](Module m) {
         if (!m.arm64())
             m.drop(m.has(kLcBuildVersion) ? kLcBuildVersion : kLcVersionMinMacosx);
         return withIntelSignature(m, 1, 14).bytes;
     },
     "an Intel Mac's kernel takes 4 KiB pages only", intelSignatureCheckedAt(0)},
    // An LC_BUILD_VERSION of SDK 10.9 in place of the LC_VERSION_MIN_MACOSX: no SDK before
    // 10.13, whose dyld first reads that command for it.
    {"IntelSignatureOfSixteenKibPagesInAModuleOfBuildVersionSdk10_9",
     [](Module m) {
         namingItsPlatformByBuildVersion(m, macosVersion(10, 9));
         return intelSignatureOfSixteenKibPagesAt(m, macosVersion(10, 9));
     },
     "an Intel Mac's kernel takes 4 KiB pages only",
     [](const MacSystem &s, const Module &m) { return !m.arm64() && s.atLeast(10, 13); }},
    // An LC_VERSION_MIN_MACOSX of minimum system 10.9 and SDK 0: dyld 2 reads the SDK as 0,
    // dyld 4 as the minimum system.
    {"IntelSignatureOfSixteenKibPagesInAModuleOfVersionMinSdk0",
     [](Module m) {
         if (m.arm64())
             return withIntelSignature(m, 1, 14).bytes;
         const bool built = m.has(kLcBuildVersion);
         const size_t at = m.command(built ? kLcBuildVersion : kLcVersionMinMacosx).pos;
         if (built)
             m.resizeCommand(kLcBuildVersion, 16);
         m.put32(at, kLcVersionMinMacosx).put32(at + 8, macosVersion(10, 9)).put32(at + 12, 0);
         return withIntelSignature(m, 1, 14).bytes;
     },
     "an Intel Mac's kernel takes 4 KiB pages only",
     [](const MacSystem &s, const Module &m) { return !m.arm64() && s.atLeast(12); }},
    // An LC_CODE_SIGNATURE of file offset 0: 12 to 15.3 take it for none, so an arm64 module
    // as unsigned; elsewhere the header is read as the signature.
    {"SignatureAtFileOffsetZero",
     [](Module m) {
         Module signed_ = withIntelSignature(m, 1);
         return signed_.put32(signed_.command(kLcCodeSignature).pos + 8, 0).bytes;
     },
     "the code signature is no embedded signature",
     [](const MacSystem &s, const Module &m) {
         return m.arm64() || (intelSignatureChecked(s, m) && !(s.atLeast(12) && !s.atLeast(15, 4)));
     },
     "does not lie at the end of __LINKEDIT", nullptr,
     [](const MacSystem &s, const Module &m) {
         return m.arm64() && s.atLeast(12) && !s.atLeast(15, 4);
     },
     "has no code signature"},
    {"IntelSignatureShortOfTheFile",
     [](Module m) { return withIntelSignature(m, 1, 12, 4096).bytes; },
     "does not cover the whole module",
     [](const MacSystem &s, const Module &m) { return !m.arm64() && s.atLeast(12); }},
    // The arm64 code directory's code limit a page short of its signature: refused on every
    // system, and from 12 first by the check the kernel makes as dyld registers the signature,
    // which names the system.
    {"ArmSignatureShortOfTheFile",
     [](Module m) {
         if (m.arm64()) {
             const size_t limit = m.codeDirectory() + 32;
             putBe32(m.bytes, limit, be32(m.bytes, limit) - (1u << m.bytes[limit + 7]));
         }
         return m.bytes;
     },
     "the code signature does not cover the whole module before it", arm64Only, nullptr, nullptr,
     [](const MacSystem &s, const Module &m) { return m.arm64() && s.atLeast(12); },
     "the code signature does not cover the whole module before it (macOS "},
    // The kernel's checks of an Intel signature as of an arm64 one: every code directory, none
    // two of one hash type (10.12 on), and its LC_CODE_SIGNATURE of its size (10.12 on).
    // (The i386 module made of SDK 10.9, so that its signature is checked.)
    {"IntelSignatureOfTwoCodeDirectoriesOfOneHashType",
     [](Module m) {
         if (!m.arm64() && m.sdk() < macosVersion(10, 9))
             m.setSdk(macosVersion(10, 9));
         return withIntelSignature(m, 1, 12, 0, 2).bytes;
     },
     "two code directories of hash type 1",
     [](const MacSystem &s, const Module &m) { return !m.arm64() && s.atLeast(10, 12); }},
    {"IntelSignatureCommandGrownBy8",
     [](Module m) {
         Module signed_ = withIntelSignature(m, 1);
         return signed_.arm64() ? signed_.bytes : signed_.resizeCommand(kLcCodeSignature, 24).bytes;
     },
     "(LC_CODE_SIGNATURE) is 24 bytes, not the 16 its kind has",
     [](const MacSystem &s, const Module &m) { return !m.arm64() && s.atLeast(10, 12); }},
    {"TwoCodeDirectoriesOfOneHashType",
     [](Module m) { return withSecondCodeDirectory(m, [](Bytes &, size_t) {}).bytes; },
     "two code directories of hash type 2", arm64Only},
    // Only the best directory hashes the pages, but the kernel checks every one it carries.
    {"AnAlternateCodeDirectoryOfTheWrongHashSize",
     [](Module m) {
         return withSecondCodeDirectory(m, [](Bytes &blob, size_t cd) { blob[cd + 37] = 1; }).bytes;
     },
     "hashes are 32 bytes, not the size of its hash type 1", arm64Only},
    {"CodeDirectoryOfSha1",
     [](Module m) {
         if (m.arm64())
             m.bytes[m.codeDirectory() + 36] = 20, m.bytes[m.codeDirectory() + 37] = 1;
         return m.bytes;
     },
     "", never},
    {"CodeDirectoryOfSha384InSixteenKibPages",
     [](Module m) {
         if (m.arm64()) {
             const size_t cd = m.codeDirectory();
             m.bytes[cd + 36] = 48, m.bytes[cd + 37] = 4, m.bytes[cd + 39] = 14;
             putBe32(m.bytes, cd + 28,
                     uint32_t(roundedUp(be32(m.bytes, cd + 32), kArm64Page) / kArm64Page));
         }
         return m.bytes;
     },
     "", never},
    // The entitlements, the one special slot the kernel hashes: one blob, matching its slot.
    {"EntitlementsMatchingTheirSlot", [](Module m) { return withEntitlements(m, 1, true).bytes; },
     "", never},
    {"EntitlementsNotMatchingTheirSlot",
     [](Module m) { return withEntitlements(m, 1, false).bytes; },
     "entitlements slot does not match its blob", arm64Only},
    {"TwoEntitlementsBlobs", [](Module m) { return withEntitlements(m, 2, true).bytes; },
     "entitlements are not one blob of their kind", arm64Only},
    {"SuperblobCountPastItsLength",
     [](Module m) {
         if (m.arm64())
             putBe32(m.bytes, m.codeSignature() + 8, 1000);
         return m.bytes;
     },
     "which do not fit", arm64Only},
    {"SignatureNotAtTheEndOfLinkEdit",
     [](Module m) {
         if (m.arm64())
             m.put32(m.command(kLcCodeSignature).pos + 12,
                     m.u32(m.command(kLcCodeSignature).pos + 12) - 16);
         return m.bytes;
     },
     "does not lie at the end of __LINKEDIT", arm64Only},
};

INSTANTIATE_TEST_SUITE_P(CodeSignature, MachOLoaderJudges, ::testing::ValuesIn(signatureCases),
                         caseName);

TEST(MachOLoader, ArmCodeChangedAfterSigningIsRefused)
{
    const Module built = Module::built();
    if (built.cpu != kCpuArm64)
        GTEST_SKIP() << "the Mac enforces code signatures for arm64 code only";
    // The pages the code directory covers: every one up to the signature, of the size the
    // directory gives (its first blob; its page shift at byte 39).
    const size_t codeLimit = built.u32(built.command(kLcCodeSignature).pos + 8);
    const size_t directory = codeLimit + be32(built.bytes, codeLimit + 16);
    const size_t page = size_t(1) << built.bytes[directory + 39];
    const size_t pages = (codeLimit + page - 1) / page;
    ASSERT_GE(pages, 3u);
    const struct {
        const char *page;
        size_t at;
    } changes[] = {
        {"the first, at __text", built.u32(built.sectionFlags(kText, "__text") - 16)},
        {"a middle one, odd, as the first is even", (pages / 2 | 1) * page},
        {"the last, just before the signature", codeLimit - 1},
    };
    for (const auto &change : changes) {
        SCOPED_TRACE(change.page);
        Module m = built;
        m.bytes[change.at] ^= 0xFF; // and not signed again
        EXPECT_THAT(loadError(m.bytes),
                    HasSubstr("page " + std::to_string(change.at / page) +
                              " of the arm64 code does not match its code signature"));
    }
}

} // namespace
