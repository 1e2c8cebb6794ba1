// Test controls of our CoreFoundation layer: the boot volume's name, failures on demand, and
// a count of the objects made and not yet released.
#ifndef PB_TEST_COREFOUNDATION_LAYER_H
#define PB_TEST_COREFOUNDATION_LAYER_H

#include <string>
#include <vector>

namespace cflayer {

enum class Step { None, CreateString, CreateUrl, CopyPath, GetCString };

void reset(); // boot volume "Macintosh HD", no failure, no objects
void setBootVolume(const std::string &name);
void failAt(Step step); // that call fails (returns null / false) from now on
int liveObjects();
std::vector<std::string> releaseLog(); // what CFRelease was given, in order: "string", "url"

// HFS to POSIX as the Mac converts it; empty when the text is no absolute HFS path.
std::string posixFromHfs(const std::string &hfs);
// A POSIX folder (its name in UTF-8, as Linux and the Mac's file systems hold it) as the
// simulator on a Mac names it in its legacy path: an HFS path on the boot volume ending in
// ':' ("/tmp/sim" becomes "Macintosh HD:tmp:sim:"), in Mac Roman. That path cannot carry a
// character Mac Roman lacks: each becomes '?' (our choice), and *carried, when given, is set
// to whether every character was carried.
std::string hfsFolderFromPosix(const std::string &posixFolder, bool *carried = nullptr);

} // namespace cflayer

#endif
