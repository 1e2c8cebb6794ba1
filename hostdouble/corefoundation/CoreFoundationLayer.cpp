// Our CoreFoundation layer: strings and URLs as counted objects, and the HFS-to-POSIX rule of
// the Mac: the boot volume maps to "/", any other volume to "/Volumes/<name>", each ':'
// separator to '/', and a '/' inside a name to ':'.
#include "CoreFoundationLayer.h"

#include "CoreFoundation/CoreFoundation.h"

#include <cstring>
#include <set>

struct __CFAllocator {
    int unused;
};
struct __CFString {
    std::string bytes;
};
struct __CFURL {
    std::string posixPath;
};

namespace {
__CFAllocator defaultAllocator;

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

std::string hfsFolderFromPosix(const std::string &posixFolder)
{
    std::string hfs = layer().bootVolume;
    for (char c : posixFolder)
        hfs += c == '/' ? ':' : c == ':' ? '/' : c;
    if (hfs.back() != ':')
        hfs += ':';
    return hfs;
}
} // namespace cflayer

extern "C" {

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *cStr, CFStringEncoding)
{
    if (layer().failing == cflayer::Step::CreateString || cStr == nullptr)
        return nullptr;
    auto *s = new __CFString{cStr};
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
                           CFStringEncoding)
{
    if (layer().failing == cflayer::Step::GetCString || layer().strings.count(theString) == 0)
        return 0;
    const std::string &bytes = theString->bytes;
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
