// A folder made fresh for one run of a test program, benchmark or fuzz target, in the
// system's temporary folder: made under a name no one used before, or not at all, so nothing
// another program or user made there is ever taken for it (and so removed with it).
#ifndef PB_TEST_SCRATCH_FOLDER_H
#define PB_TEST_SCRATCH_FOLDER_H

#include <filesystem>
#include <string>

namespace pbtest {

// "<temp>/<prefix>-XXXXXX", the X's chosen by mkdtemp (on Windows, where there is none, a
// random name made with CreateDirectory's refusal of one that exists), open to its owner only
// where the system has modes. Throws std::filesystem::filesystem_error when none can be made.
std::filesystem::path makeScratchFolder(const std::string &prefix);

} // namespace pbtest

#endif
