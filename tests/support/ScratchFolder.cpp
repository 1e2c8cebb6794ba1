// A fresh scratch folder (ScratchFolder.h).
#include "ScratchFolder.h"

#include <cerrno>
#include <system_error>

#if defined(_WIN32)
#include <atomic>
#include <random>
#else
#include <cstdlib>
#endif

namespace fs = std::filesystem;

namespace pbtest {

fs::path makeScratchFolder(const std::string &prefix)
{
    const fs::path base = fs::temp_directory_path();
#if defined(_WIN32)
    // Shared by every call in the process, so names still differ when random() repeats a value.
    static std::atomic<int> count{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100; attempt++) {
        fs::path candidate =
            base / (prefix + "-" + std::to_string(random()) + "-" + std::to_string(count++));
        // With an error code, a failed call returns false instead of throwing, so the loop can go
        // on to another name.
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) // false for a name that exists
            return candidate;
    }
    throw fs::filesystem_error("no scratch folder", base,
                               std::make_error_code(std::errc::file_exists));
#else
    // mkdtemp writes the chosen letters over the X's in place, so it needs a writable buffer, and
    // name afterwards holds the path of the folder made.
    std::string name = (base / (prefix + "-XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr)
        throw fs::filesystem_error("no scratch folder", base,
                                   std::error_code(errno, std::generic_category()));
    return name;
#endif
}

} // namespace pbtest
