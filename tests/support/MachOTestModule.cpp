#include "MachOTestModule.h"
#include "AlteredModule.h"

namespace pbtest::macho {

uint32_t be32(const Bytes &b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void putBe32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}

Bytes uleb(uint64_t v)
{
    Bytes out;
    do {
        out.push_back(uint8_t((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
        v >>= 7;
    } while (v);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string loadError(const Bytes &bytes, const MacSystem &system)
{
    std::string error;
    auto module = pbtest::loadFromBytes(std::string(bytes.begin(), bytes.end()), &error, &system);
    return module ? "" : error;
}

std::string loadError(const Bytes &bytes)
{
    return loadError(bytes, host::macho::systemForThisHost());
}

bool always(const MacSystem &, const Module &)
{
    return true;
}
bool never(const MacSystem &, const Module &)
{
    return false;
}
// A rule of every system from `first` on (and to `last`, when given).
Holds from(unsigned major, unsigned minor)
{
    return [=](const MacSystem &s, const Module &) { return s.atLeast(major, minor); };
}
Holds within(uint32_t first, uint32_t last)
{
    return
        [=](const MacSystem &s, const Module &) { return s.version >= first && s.version <= last; };
}
bool classicDyld(const MacSystem &s, const Module &)
{
    return !s.atLeast(12);
}
// Classic dyld's strict checks, switched on by the simulator's SDK: 10.12 on 10.12 to 10.14,
// 10.15 on 10.15 and 11.
bool strictClassic(const MacSystem &s, const Module &)
{
    const uint32_t sdk = s.simulatorSdk();
    return (s.atLeast(10, 12) && !s.atLeast(10, 15) && sdk >= macosVersion(10, 12)) ||
           (s.atLeast(10, 15) && !s.atLeast(12) && sdk >= macosVersion(10, 15));
}

void PrintTo(const Broken &broken, std::ostream *out)
{
    *out << broken.name;
}

std::string caseName(const ::testing::TestParamInfo<Broken> &info)
{
    return info.param.name;
}

const std::vector<Broken> &loadCommandCases()
{
    static const std::vector<Broken> all = [] {
        std::vector<Broken> rows;
        for (const std::vector<Broken> *table :
             {&universalFileCases, &commandCases, &segmentCases, &symbolTableCases})
            rows.insert(rows.end(), table->begin(), table->end());
        return rows;
    }();
    return all;
}

Bytes alteredBy(const std::vector<Broken> &table, const std::string &name)
{
    for (const Broken &row : table)
        if (row.name == name) {
            Bytes broken = row.breakIt(Module::built());
            pbtest::resignArm64Slices(&broken);
            return broken;
        }
    ADD_FAILURE() << "no row " << name;
    return {};
}

Module &namingItsPlatformByBuildVersion(Module &m, uint32_t sdk)
{
    if (m.arm64() || m.has(kLcBuildVersion))
        return m;
    const size_t at = m.command(kLcVersionMinMacosx).pos;
    const uint32_t minos = m.u32(at + 8);
    m.resizeCommand(kLcVersionMinMacosx, 24);
    m.put32(at, kLcBuildVersion).put32(at + 8, 1).put32(at + 12, minos);
    m.put32(at + 16, sdk).put32(at + 20, 0);
    return m = Module::parse(m.bytes);
}

Bytes rebasesFollowedBy(Module m, size_t after)
{
    Bytes rebases(m.bytes.begin() + m.streamStart(0),
                  m.bytes.begin() + m.streamStart(0) + m.u32(m.streamField(0) + 4));
    while (!rebases.empty() && rebases.back() == 0)
        rebases.pop_back();
    rebases.resize(rebases.size() + 1 + after, 0);
    EXPECT_LE(rebases.size(), m.u32(m.streamField(3) + 4)) << "no room for the rebases";
    m.put32(m.streamField(0), m.u32(m.streamField(3)));
    m.put32(m.streamField(0) + 4, uint32_t(rebases.size()));
    m.put32(m.streamField(3) + 4, 0);
    std::copy(rebases.begin(), rebases.end(), m.bytes.begin() + m.streamStart(0));
    return m.bytes;
}

Bytes lazyEntryWithAnAddend(Module m)
{
    const std::string from("\x40_XPLMDebugString\0\x90\0", 20),
        to("\x40_strlen\0\x60\x01\x90\0\0\0\0\0\0\0\0", 20);
    return m.replace(from, to, m.streamStart(3)).bytes;
}

} // namespace pbtest::macho
