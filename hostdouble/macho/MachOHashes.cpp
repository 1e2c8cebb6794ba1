// SHA-1, SHA-256 and SHA-384 (FIPS 180-4), enough for the pages of a module, and the digest
// by a code directory's hash type.
#include "MachOHashes.h"

#include <cstring>

namespace host::macho {
namespace {

// Holds for n from 1 to 31 only: at 0 the right shift would be by the full 32 bits, which C++
// leaves undefined. The callers here pass 1, 5 and 30.
uint32_t rotl32(uint32_t x, int n)
{
    return x << n | x >> (32 - n);
}

// As with rotl32, n must stay strictly between 0 and the word's width; sha384 passes 1 to 61.
uint64_t rotr64(uint64_t x, int n)
{
    return x >> n | x << (64 - n);
}

// The message padding SHA-1, SHA-256 and SHA-384 share (big-endian bit length at the end of
// the last block); `block` is 64 or 128 bytes.
template <typename F> void padded(Bytes in, size_t block, F &&compress)
{
    // Whole blocks are hashed straight from the caller's memory; only the remainder, shorter than
    // one block, is copied into the tail.
    size_t whole = in.size / block * block;
    for (size_t at = 0; at < whole; at += block)
        compress(in.data + at);
    // Room for two blocks of the larger size. The zero fill matters: it supplies the padding
    // between the 0x80 byte and the length.
    unsigned char tail[256] = {};
    size_t rest = in.size - whole;
    std::memcpy(tail, in.data + whole, rest);
    tail[rest] = 0x80;
    const size_t lengthBytes = block == 64 ? 8 : 16;
    // The remainder, the 0x80 byte and the length field must fit together, or a second block is
    // added. With 64-byte blocks a remainder of 55 gives 55 + 1 + 8 = 64, one block; 56 gives 65,
    // so the tail grows to 128 bytes.
    size_t end = rest + 1 + lengthBytes <= block ? block : 2 * block;
    uint64_t bits = uint64_t(in.size) * 8;
    // The lowest byte goes last: a 3-byte message has 24 bits, so the final byte is 24 and the
    // seven before it are 0. For 128-byte blocks the upper half of the 16-byte length keeps the
    // zeros of the tail's initialiser.
    for (int i = 0; i < 8; i++)
        tail[end - 1 - i] = uint8_t(bits >> (8 * i));
    // Runs for empty input too, so compress is called at least once.
    for (size_t at = 0; at < end; at += block)
        compress(tail + at);
}

// SHA-1 (FIPS 180-4), for code directories that still use it.
void sha1(Bytes in, unsigned char out[20])
{
    // The lambda captures this state by reference, so each block continues from the result of the
    // one before; padded must therefore hand over the blocks in order.
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    padded(in, 64, [&](const unsigned char *p) {
        uint32_t w[80];
        // Words are assembled byte by byte, so the result doesn't depend on the host's byte order.
        // The casts come before the shifts because a byte promoted to int could overflow when
        // shifted by 24.
        for (int i = 0; i < 16; i++)
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
                   uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
        for (int i = 16; i < 80; i++)
            w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; i++) {
            uint32_t f, k;
            if (i < 20)
                f = (b & c) | (~b & d), k = 0x5A827999;
            else if (i < 40)
                f = b ^ c ^ d, k = 0x6ED9EBA1;
            else if (i < 60)
                f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            else
                f = b ^ c ^ d, k = 0xCA62C1D6;
            uint32_t t = rotl32(a, 5) + f + e + k + w[i];
            // The order counts: each variable takes its neighbour's old value before that
            // neighbour is overwritten, and t was computed from all the old values.
            e = d, d = c, c = rotl32(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    });
    // Writes each word's high byte first: for i = 5 it takes h[1] >> 16, the second byte of the
    // second word.
    for (int i = 0; i < 20; i++)
        out[i] = uint8_t(h[i / 4] >> (24 - 8 * (i % 4)));
}

// SHA-384 (FIPS 180-4): SHA-512 with its own initial values, cut to 48 bytes.
void sha384(Bytes in, unsigned char out[48])
{
    static const uint64_t k[80] = {
        0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
        0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
        0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
        0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
        0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
        0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
        0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
        0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
        0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
        0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
        0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
        0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
        0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
        0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
        0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
        0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
        0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
        0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
        0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
        0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};
    // All eight words are carried from block to block, although only the first six reach the
    // output.
    uint64_t h[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                     0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                     0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
    padded(in, 128, [&](const unsigned char *p) {
        uint64_t w[80];
        for (int i = 0; i < 16; i++) {
            // The array starts uninitialised, and the loop below shifts the old value along, so it
            // has to be cleared first.
            w[i] = 0;
            for (int j = 0; j < 8; j++)
                w[i] = w[i] << 8 | p[8 * i + j];
        }
        for (int i = 16; i < 80; i++)
            w[i] = w[i - 16] + (rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7)) +
                   w[i - 7] + (rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6));
        // A working copy: h must keep its value from before the block, since the rounds' result is
        // added to it at the end.
        uint64_t v[8];
        std::memcpy(v, h, sizeof v);
        for (int i = 0; i < 80; i++) {
            uint64_t t1 = v[7] + (rotr64(v[4], 14) ^ rotr64(v[4], 18) ^ rotr64(v[4], 41)) +
                          ((v[4] & v[5]) ^ (~v[4] & v[6])) + k[i] + w[i];
            uint64_t t2 = (rotr64(v[0], 28) ^ rotr64(v[0], 34) ^ rotr64(v[0], 39)) +
                          ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
            // The ranges overlap, hence memmove. v[0] to v[6] move up one place and the old v[7],
            // already used in t1, drops out. v[4] then holds the old v[3], to which t1 is added;
            // both sums must be computed before this move.
            std::memmove(v + 1, v, 7 * sizeof v[0]);
            v[4] += t1;
            v[0] = t1 + t2;
        }
        for (int i = 0; i < 8; i++)
            h[i] += v[i];
    });
    for (int i = 0; i < 48; i++)
        out[i] = uint8_t(h[i / 8] >> (56 - 8 * (i % 8)));
}

// SHA-256 (FIPS 180-4), enough for the pages of a module.
class Sha256 {
  public:
    // Hashes the whole input at once, so the bytes need not outlive the constructor. The
    // initialisers of h_ have run before the body starts.
    explicit Sha256(Bytes in)
    {
        padded(in, 64, [&](const unsigned char *p) { block(p); });
    }
    void digest(unsigned char out[32]) const
    {
        for (int i = 0; i < 32; i++)
            out[i] = uint8_t(h_[i / 4] >> (24 - 8 * (i % 4)));
    }

  private:
    uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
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
            // The same shift as in sha384: t1 and t2 must already be computed, and v[4] receives
            // the old v[3] before t1 is added.
            std::memmove(v + 1, v, 7 * sizeof v[0]);
            v[4] += t1;
            v[0] = t1 + t2;
        }
        for (int i = 0; i < 8; i++)
            h_[i] += v[i];
    }
};

void sha256(Bytes in, unsigned char out[32])
{
    Sha256(in).digest(out);
}

} // namespace

// Nothing here checks the room at out; 48 bytes is enough for whatever type is passed.
void digest(uint8_t hashType, Bytes in, unsigned char *out)
{
    // sha256 writes 32 bytes, but a caller asking for the truncated form may have room for only
    // 20, so the full digest lands here first.
    unsigned char full[32];
    switch (hashType) {
    case CS_HASHTYPE_SHA1: return sha1(in, out);
    case CS_HASHTYPE_SHA384: return sha384(in, out);
    case CS_HASHTYPE_SHA256_TRUNCATED:
        sha256(in, full);
        std::memcpy(out, full, 20);
        return;
    // Plain SHA-256 comes this way too, along with types that have no case of their own.
    default: return sha256(in, out);
    }
}

// The sizes must match what digest writes for the same type; 0 tells the caller that the type is
// unknown.
unsigned hashSize(uint8_t hashType)
{
    switch (hashType) {
    case CS_HASHTYPE_SHA1:
    case CS_HASHTYPE_SHA256_TRUNCATED: return 20;
    case CS_HASHTYPE_SHA256: return 32;
    case CS_HASHTYPE_SHA384: return 48;
    default: return 0;
    }
}

// Wraps a plain pointer and size for digest, with the same demands on out.
void codeHash(uint8_t hashType, const unsigned char *bytes, size_t size, unsigned char *out)
{
    digest(hashType, Bytes{bytes, size}, out);
}

} // namespace host::macho
