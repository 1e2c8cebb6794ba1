// The Mac build's path handling, run on Linux: the host's HFS folder path turned into a POSIX
// path through our CoreFoundation layer, the failures of that conversion, and what each
// leaves in the log. Everything the conversion makes must be released on every path.
#include "corefoundation/CoreFoundationLayer.h"
#include "PluginFixture.h"

#include "CoreFoundation/CoreFoundation.h"

#include <fstream>

using pbtest::PluginTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const char kUnableToConvert[] = "PhaseBlankerXXX - Unable to convert PluginDatFile path\n";
const char kNotFound[] = "PhaseBlankerXXX.xpl, Error - PhaseBlanker.ini file not found\n";

TEST(CoreFoundationLayer, ConvertsHfsPathsAsTheMacDoes)
{
    cflayer::reset();
    EXPECT_EQ(cflayer::posixFromHfs("Macintosh HD:Applications:X-Plane:"), "/Applications/X-Plane");
    EXPECT_EQ(cflayer::posixFromHfs("Data:X-Plane:"), "/Volumes/Data/X-Plane");
    EXPECT_EQ(cflayer::posixFromHfs("Macintosh HD:a/b:c.ini"), "/a:b/c.ini");
    EXPECT_EQ(cflayer::posixFromHfs("relative"), "");
    cflayer::setBootVolume("Data");
    EXPECT_EQ(cflayer::posixFromHfs("Data:X-Plane:"), "/X-Plane");
}

// The legacy path holds each character in its own Mac Roman byte, and a Mac Roman byte reads
// back as its character: neighbours in the table (0x8A and 0x8B), its ends, and the bytes
// Apple changed (0xDB, the euro sign since Mac OS 8.5) or gave its own (0xF0, the Apple logo).
TEST(CoreFoundationLayer, EachCharacterHasItsOwnMacRomanByte)
{
    const struct {
        unsigned char byte;
        const char *utf8;
    } cases[] = {
        {0x80, "\xC3\x84"},     {0x8A, "\xC3\xA4"},     {0x8B, "\xC3\xA3"}, {0xA7, "\xC3\x9F"},
        {0xDB, "\xE2\x82\xAC"}, {0xF0, "\xEF\xA3\xBF"}, {0xFF, "\xCB\x87"},
    };
    cflayer::reset();
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.byte));
        const std::string roman(1, char(c.byte));
        EXPECT_EQ(cflayer::hfsFolderFromPosix(std::string("/") + c.utf8),
                  "Macintosh HD:" + roman + ":");
        CFStringRef read =
            CFStringCreateWithCString(nullptr, roman.c_str(), kCFStringEncodingMacRoman);
        ASSERT_NE(read, nullptr);
        char utf8[8] = {};
        EXPECT_TRUE(CFStringGetCString(read, utf8, sizeof utf8, kCFStringEncodingUTF8));
        EXPECT_STREQ(utf8, c.utf8);
        CFRelease(read);
    }
    EXPECT_EQ(cflayer::liveObjects(), 0);
}

// Bytes that are no UTF-8 make no string, as CoreFoundation refuses them; well-formed text
// beside them does, up to the last character Unicode has.
TEST(CoreFoundationLayer, IllFormedUtf8MakesNoString)
{
    const struct {
        const char *what, *bytes;
    } illFormed[] = {
        {"a surrogate, U+D800", "a\xED\xA0\x80z"},
        {"an overlong '/'", "a\xC0\xAFz"},
        {"an overlong '/' in three bytes", "a\xE0\x80\xAFz"},
        {"a sequence cut short at the end", "a\xE2\x82"},
        {"past U+10FFFF", "a\xF4\x90\x80\x80z"},
        {"a lone continuation byte", "a\x80z"},
    };
    cflayer::reset();
    for (const auto &c : illFormed) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CFStringCreateWithCString(nullptr, c.bytes, kCFStringEncodingUTF8), nullptr);
    }
    CFStringRef wellFormed = CFStringCreateWithCString(
        nullptr, "J\xC3\xBCrgen \xE2\x82\xAC \xF4\x8F\xBF\xBF", kCFStringEncodingUTF8);
    ASSERT_NE(wellFormed, nullptr);
    CFRelease(wellFormed);
    EXPECT_EQ(cflayer::liveObjects(), 0);
}

class MacPath : public PluginTest {};

TEST_F(MacPath, ConvertedPathIsReadAndEverythingReleased)
{
    writeSettings("0\n1\n0\n");
    ASSERT_EQ(start(), 1);
    EXPECT_EQ(host::logText(), "");
    EXPECT_THAT(skippedPhases(host::runFrame()), ElementsAre(5, 15));
    EXPECT_EQ(cflayer::liveObjects(), 0);
    EXPECT_THAT(cflayer::releaseLog(), ElementsAre("string", "url", "string"));
}

TEST_F(MacPath, MissingFileAfterConversionLogsOnlyNotFound)
{
    start();
    EXPECT_EQ(host::logText(), kNotFound);
    EXPECT_EQ(cflayer::liveObjects(), 0);
}

TEST_F(MacPath, PosixPathTooLongForItsBufferFallsBackToTheHfsPath)
{
    // The folder fits the 1024-byte path buffer, but its POSIX form must fit the 256-byte one
    // with its NUL: a settings path of 255 bytes is read, one of 256 is not.
    const std::string relative = "/Resources/plugins/PhaseBlanker/PhaseBlanker.ini";
    for (size_t length : {size_t(255), size_t(256)}) {
        SCOPED_TRACE(length);
        reload();
        cflayer::reset();
        const size_t base = simulatorFolder().string().size() + 1;
        ASSERT_LT(base + relative.size(), length);
        std::filesystem::path deep =
            simulatorFolder() / std::string(length - base - relative.size(), 'd');
        ASSERT_EQ((deep.string() + relative).size(), length);
        std::filesystem::create_directories(deep / "Resources/plugins/PhaseBlanker");
        std::ofstream(deep / "Resources/plugins/PhaseBlanker/PhaseBlanker.ini") << "0\n";
        host::setSystemPath(systemPathOf(deep));

        ASSERT_EQ(start(), 1);
        if (length < 256) {
            EXPECT_EQ(host::logText(), "");
            EXPECT_THAT(skippedPhases(host::runFrame()), ElementsAre(5));
        } else {
            EXPECT_EQ(host::logText(), std::string(kUnableToConvert) + kNotFound);
            EXPECT_THAT(host::registrations(), IsEmpty());
        }
        EXPECT_EQ(cflayer::liveObjects(), 0);
    }
}

TEST_F(MacPath, EachFailingCallIsReportedAndLeavesNothingBehind)
{
    const cflayer::Step steps[] = {cflayer::Step::CreateString, cflayer::Step::CreateUrl,
                                   cflayer::Step::CopyPath, cflayer::Step::GetCString};
    for (cflayer::Step step : steps) {
        SCOPED_TRACE(static_cast<int>(step));
        reload();
        cflayer::reset();
        cflayer::failAt(step);
        writeSettings("0\n");
        ASSERT_EQ(start(), 1);
        EXPECT_EQ(host::logText(), std::string(kUnableToConvert) + kNotFound);
        EXPECT_EQ(cflayer::liveObjects(), 0);
    }
}

TEST_F(MacPath, CarriageReturnBeforeTheLineFeedIsRead)
{
    writeSettings("1\r\n0\r\n0\r\r\n");
    start();
    EXPECT_THAT(skippedPhases(host::runFrame()), ElementsAre(10, 15));
}

} // namespace
