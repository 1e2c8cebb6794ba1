// Our CoreFoundation layer: strings and URLs as counted objects, and the HFS-to-POSIX rule of
// the Mac: the boot volume maps to "/", any other volume to "/Volumes/<name>", each ':'
// separator to '/', and a '/' inside a name to ':'. A string holds Unicode text (kept here as
// UTF-8), made from and written back to bytes in the encoding the caller names, as
// CoreFoundation does: Mac Roman is one byte a character, all 256 of them defined; UTF-8 must
// be well formed; ASCII is 7 bits. Bytes the encoding cannot read make no string (null), and a
// character the encoding cannot hold makes CFStringGetCString fail. Other encodings are not
// modelled and make no string.
#include "CoreFoundationLayer.h"

#include "CoreFoundation/CoreFoundation.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>

struct __CFAllocator {
    int unused;
};
struct __CFString {
    std::string bytes; // the text in UTF-8
};
struct __CFURL {
    std::string posixPath;
};

namespace {
__CFAllocator defaultAllocator;

// Mac Roman's bytes 0x80 to 0xFF as Unicode (Apple's mapping; 0xDB is the euro sign, 0xF0 the
// Apple logo in the private use area); 0x00 to 0x7F are ASCII.
const char32_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3,
    0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3,
    0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA,
    0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE,
    0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

void appendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The characters of well-formed UTF-8 (no overlong forms, no surrogates); false otherwise.
bool decodeUtf8(const std::string &text, std::u32string *out)
{
    out->clear();
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80                   ? 0
                          : lead >= 0xC2 && lead < 0xE0 ? 1
                          : lead >= 0xE0 && lead < 0xF0 ? 2
                          : lead >= 0xF0 && lead < 0xF5 ? 3
                                                        : -1;
        if (extra < 0 || i + extra >= text.size())
            return false;
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; k++) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            c = c << 6 | (next & 0x3F);
        }
        const char32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
            return false;
        out->push_back(c);
        i += extra + 1;
    }
    return true;
}

// Bytes in `encoding` to UTF-8; false when they are not text in it.
bool toUtf8(const char *bytes, CFStringEncoding encoding, std::string *out)
{
    const std::string text(bytes);
    std::u32string ignored;
    switch (encoding) {
    case kCFStringEncodingMacRoman:
        out->clear();
        for (unsigned char b : text)
            appendUtf8(*out, b < 0x80 ? char32_t(b) : kMacRomanHigh[b - 0x80]);
        return true;
    case kCFStringEncodingASCII:
        *out = text;
        return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
    case kCFStringEncodingUTF8: *out = text; return decodeUtf8(text, &ignored);
    default: return false;
    }
}

// UTF-8 to bytes in `encoding`; false when a character cannot be held in it.
bool fromUtf8(const std::string &text, CFStringEncoding encoding, std::string *out)
{
    std::u32string chars;
    if (!decodeUtf8(text, &chars))
        return false;
    out->clear();
    for (char32_t c : chars) {
        if (encoding == kCFStringEncodingUTF8) {
            appendUtf8(*out, c);
            continue;
        }
        if (c < 0x80) {
            *out += char(c);
            continue;
        }
        const char32_t *end = std::end(kMacRomanHigh);
        const char32_t *found = std::find(std::begin(kMacRomanHigh), end, c);
        if (encoding != kCFStringEncodingMacRoman || found == end)
            return false;
        *out += char(0x80 + (found - std::begin(kMacRomanHigh)));
    }
    return true;
}

struct LayerState {
    std::string bootVolume = "Macintosh HD";
    cflayer::Step failing = cflayer::Step::None;
    std::set<const void *> strings, urls;
    std::vector<std::string> releases;
};
LayerState &layer()
{
    static LayerState s;
    return s;
}
} // namespace

extern "C" const CFAllocatorRef kCFAllocatorDefault = &defaultAllocator;

namespace cflayer {
void reset()
{
    for (const void *s : layer().strings)
        delete static_cast<const __CFString *>(s);
    for (const void *u : layer().urls)
        delete static_cast<const __CFURL *>(u);
    layer() = LayerState{};
}
void setBootVolume(const std::string &name)
{
    layer().bootVolume = name;
}
void failAt(Step step)
{
    layer().failing = step;
}
int liveObjects()
{
    return static_cast<int>(layer().strings.size() + layer().urls.size());
}
std::vector<std::string> releaseLog()
{
    return layer().releases;
}

std::string posixFromHfs(const std::string &hfs)
{
    size_t colon = hfs.find(':');
    if (hfs.empty() || colon == 0 || colon == std::string::npos)
        return "";
    std::vector<std::string> names;
    size_t begin = 0;
    for (;;) {
        size_t end = hfs.find(':', begin);
        names.push_back(hfs.substr(begin, end == std::string::npos ? end : end - begin));
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    if (names.back().empty())
        names.pop_back(); // a trailing ':' marks a folder
    std::string out = names[0] == layer().bootVolume ? "" : "/Volumes/" + names[0];
    for (size_t i = 1; i < names.size(); i++) {
        std::string name = names[i];
        for (char &c : name)
            if (c == '/')
                c = ':';
        out += "/" + name;
    }
    return out.empty() ? "/" : out;
}

std::string hfsFolderFromPosix(const std::string &posixFolder, bool *carried)
{
    std::string hfs = layer().bootVolume;
    for (char c : posixFolder)
        hfs += c == '/' ? ':' : c == ':' ? '/' : c;
    if (hfs.back() != ':')
        hfs += ':';
    // In Mac Roman, as the legacy path comes; a character it cannot hold becomes '?'.
    std::u32string chars;
    bool all = decodeUtf8(hfs, &chars);
    if (!all) // bytes that are no UTF-8: each one that is not ASCII stands for a character
        chars.assign(hfs.begin(), hfs.end());
    std::string out;
    for (char32_t c : chars) {
        std::string one;
        appendUtf8(one, c < 0x80 || all ? c : 0xFFFD);
        std::string roman;
        const bool held = fromUtf8(one, kCFStringEncodingMacRoman, &roman);
        out += held ? roman : "?";
        all = all && held;
    }
    if (carried)
        *carried = all;
    return out;
}
} // namespace cflayer

extern "C" {

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *cStr, CFStringEncoding encoding)
{
    std::string text;
    if (layer().failing == cflayer::Step::CreateString || cStr == nullptr ||
        !toUtf8(cStr, encoding, &text))
        return nullptr;
    auto *s = new __CFString{text};
    layer().strings.insert(s);
    return s;
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean)
{
    if (layer().failing == cflayer::Step::CreateUrl || layer().strings.count(filePath) == 0)
        return nullptr;
    std::string posix =
        pathStyle == kCFURLHFSPathStyle ? cflayer::posixFromHfs(filePath->bytes) : filePath->bytes;
    if (posix.empty())
        return nullptr;
    auto *u = new __CFURL{posix};
    layer().urls.insert(u);
    return u;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle)
{
    if (layer().failing == cflayer::Step::CopyPath || layer().urls.count(anURL) == 0 ||
        pathStyle != kCFURLPOSIXPathStyle)
        return nullptr;
    auto *s = new __CFString{anURL->posixPath};
    layer().strings.insert(s);
    return s;
}

Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding)
{
    std::string bytes;
    if (layer().failing == cflayer::Step::GetCString || layer().strings.count(theString) == 0 ||
        !fromUtf8(theString->bytes, encoding, &bytes))
        return 0;
    if (bufferSize <= 0 || static_cast<CFIndex>(bytes.size()) + 1 > bufferSize)
        return 0;
    std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
    return 1;
}

void CFRelease(CFTypeRef cf)
{
    if (layer().strings.erase(cf)) {
        layer().releases.push_back("string");
        delete static_cast<const __CFString *>(cf);
    } else if (layer().urls.erase(cf)) {
        layer().releases.push_back("url");
        delete static_cast<const __CFURL *>(cf);
    } else {
        layer().releases.push_back("unknown");
    }
}

} // extern "C"
