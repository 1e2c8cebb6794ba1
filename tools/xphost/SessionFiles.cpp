// Cleaning up after a session on every way out: the destructor for a normal end, and for a
// death by signal or quick_exit a handler that works from a fixed table of paths with unlink
// and rmdir alone, which a signal handler may call.
#include "SessionFiles.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

namespace fs = std::filesystem;

namespace xphost {
namespace {

constexpr int kMaxMade = 16;
constexpr size_t kMaxPath = 4096;
char made[kMaxMade][kMaxPath];
volatile std::sig_atomic_t madeCount = 0;

void removeMade()
{
    for (int i = madeCount - 1; i >= 0; i--)
        if (unlink(made[i]) != 0)
            rmdir(made[i]);
    madeCount = 0;
}

void onFatalSignal(int signal)
{
    removeMade();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void installHandlers()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, onFatalSignal);
    std::at_quick_exit(removeMade);
}

} // namespace

MadeFiles::MadeFiles()
{
    installHandlers();
}

MadeFiles::~MadeFiles()
{
    removeMade();
}

void MadeFiles::add(const fs::path &path)
{
    std::string text = fs::absolute(path).string();
    if (madeCount == kMaxMade || text.size() >= kMaxPath)
        return; // never reached by a session, which makes at most five
    std::memcpy(made[madeCount], text.c_str(), text.size() + 1);
    madeCount = madeCount + 1;
}

fs::path makeScratchFolder(MadeFiles *files, std::string *error)
{
    std::error_code ec;
    fs::path temporary = fs::temp_directory_path(ec);
    if (ec) {
        *error =
            "no temporary folder for a scratch simulator folder (" + ec.message() + "; see TMPDIR)";
        return {};
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; attempt++) {
        fs::path folder = temporary / ("xphost-" + std::to_string(random()));
        if (fs::create_directory(folder, ec)) {
            files->add(folder);
            return folder;
        }
        if (ec) {
            *error = "cannot make a scratch folder in " + temporary.string() + ": " + ec.message();
            return {};
        }
    }
    *error = "cannot make a scratch folder in " + temporary.string();
    return {};
}

} // namespace xphost
