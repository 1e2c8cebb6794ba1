// The check the Mac's kernel makes of arm64 code as it pages it in: the module carries a code
// signature (an ad-hoc one is enough) whose code directory holds the SHA-256 of every page of
// the file before the signature, and every page matches its hash. A module changed after
// signing is killed on a Mac the moment its code runs; here it is refused at load.
#include "MachOCodeSignature.h"

#include <cstring>

namespace host::macho {
namespace {

// Both magics are stored big-endian in the file, so they are compared with what u32be returns.
constexpr uint32_t CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0, CSMAGIC_CODEDIRECTORY = 0xFADE0C02;
constexpr uint8_t CS_HASHTYPE_SHA256 = 2;

// SHA-256 (FIPS 180-4), enough for the pages of a module.
class Sha256 {
  public:
    // The constructor hashes everything: full 64-byte blocks straight from the caller's bytes,
    // then a padded copy of the rest. Only the eight state words are kept, so digest can be called
    // repeatedly.
    explicit Sha256(Bytes in)
    {
        uint64_t bits = uint64_t(in.size) * 8;
        size_t whole = in.size / 64 * 64;
        for (size_t at = 0; at < whole; at += 64)
            block(in.data + at);
        // The tail holds the leftover bytes, a 0x80 marker, zeros and the bit length, big-endian,
        // in its last eight bytes. With 55 bytes left over, 55 + 9 = 64 fits one block; with 56 it
        // takes two, hence the zeroed 128 bytes.
        unsigned char tail[128] = {};
        size_t rest = in.size - whole;
        std::memcpy(tail, in.data + whole, rest);
        tail[rest] = 0x80;
        size_t end = rest + 1 + 8 <= 64 ? 64 : 128;
        for (int i = 0; i < 8; i++)
            tail[end - 1 - i] = uint8_t(bits >> (8 * i));
        for (size_t at = 0; at < end; at += 64)
            block(tail + at);
    }
    void digest(unsigned char out[32]) const
    {
        for (int i = 0; i < 32; i++)
            out[i] = uint8_t(h_[i / 4] >> (24 - 8 * (i % 4)));
    }

  private:
    uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // n must lie between 1 and 31, since a shift by 32 would be undefined.
    static uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }
    void block(const unsigned char *p)
    {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
            0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
            0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
            0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
            0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
            0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
            0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
            0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
            0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; i++)
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
                   uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
        for (int i = 16; i < 64; i++)
            w[i] = w[i - 16] + (rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3)) +
                   w[i - 7] + (rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10));
        uint32_t v[8];
        std::memcpy(v, h_, sizeof v);
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = v[7] + (rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25)) +
                          ((v[4] & v[5]) ^ (~v[4] & v[6])) + k[i] + w[i];
            uint32_t t2 = (rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22)) +
                          ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
            // Moving the working values one place up brings the old v[3] to v[4], where t1 is
            // added, and frees v[0]. Both t1 and t2 read the values before the move, so they must
            // be computed first.
            std::memmove(v + 1, v, 7 * sizeof v[0]);
            v[4] += t1;
            v[0] = t1 + t2;
        }
        for (int i = 0; i < 8; i++)
            h_[i] += v[i];
    }
};

// The signature's code directory, found through its superblob's index.
Bytes codeDirectory(Bytes signature)
{
    if (signature.u32be(0, "the code signature") != CSMAGIC_EMBEDDED_SIGNATURE)
        fail("the code signature is no embedded signature");
    uint32_t count = signature.u32be(8, "the code signature");
    // The index starts at byte 12 with eight bytes an entry, a type and then an offset, so entry
    // i's offset stands at 16 + 8 * i. The type is not consulted: the blob's own magic decides,
    // and the first code directory found is used.
    for (uint32_t i = 0; i < count && i < 64; i++) {
        uint32_t offset = signature.u32be(16 + 8 * uint64_t(i), "the code signature's index");
        if (signature.u32be(offset, "a code signature blob") == CSMAGIC_CODEDIRECTORY)
            return signature.sub(offset, signature.u32be(offset + 4, "the code directory"),
                                 "the code directory");
    }
    fail("the code signature has no code directory");
}

} // namespace

void sha256(Bytes in, unsigned char out[32])
{
    Sha256(in).digest(out);
}

// Returns quietly when every page matches and throws through fail otherwise.
void checkCodeSignature(const LoadCommands &image)
{
    if (image.codeSignature.size == 0)
        fail("the arm64 module has no code signature, and the Mac runs no unsigned arm64 code");
    Bytes cd = codeDirectory(
        image.file.sub(image.codeSignature.offset, image.codeSignature.size, "the code signature"));
    const uint32_t hashOffset = cd.u32be(16, "the code directory");
    const uint32_t slots = cd.u32be(28, "the code directory");
    const uint32_t codeLimit = cd.u32be(32, "the code directory");
    // The one-byte fields below are read straight from data, without a checking reader, so their
    // bytes are checked here first.
    cd.need(36, 4, "the code directory");
    const uint8_t hashSize = cd.data[36], hashType = cd.data[37], pageShift = cd.data[39];
    if (hashType != CS_HASHTYPE_SHA256 || hashSize != 32 || pageShift < 12 || pageShift > 16)
        fail("the code directory is not one of SHA-256 page hashes");
    const uint64_t page = uint64_t(1) << pageShift;
    // The signed range must end exactly where the signature begins, with one slot a page, rounded
    // up: 10000 bytes in 4096-byte pages need (10000 + 4095) / 4096 = 3 slots. With fewer, the
    // loop below would leave pages unhashed.
    if (codeLimit != image.codeSignature.offset || slots != (codeLimit + page - 1) / page)
        fail("the code signature does not cover the whole module before it");
    for (uint32_t i = 0; i < slots; i++) {
        // The last page is hashed at its real length, without padding: page 2 of 10000 bytes
        // starts at 8192 and is 1808 bytes long.
        uint64_t start = i * page, length = std::min<uint64_t>(page, codeLimit - start);
        unsigned char digest[32];
        sha256(image.file.sub(start, length, "a signed page"), digest);
        // hashOffset counts from the start of the code directory, not of the file.
        Bytes want = cd.sub(hashOffset + uint64_t(i) * 32, 32, "the code directory's hashes");
        if (std::memcmp(digest, want.data, 32) != 0)
            fail("page " + std::to_string(i) +
                 " of the arm64 code does not match its code "
                 "signature: the module was changed after it was signed");
    }
}

} // namespace host::macho
