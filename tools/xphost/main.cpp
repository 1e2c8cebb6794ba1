// xphost: loads a plug-in module the way the simulator does and runs a session of user
// actions against it, printing what the plug-in did.
#include "Session.h"
#include "Supervisor.h"

#include <exception>
#include <iostream>

int main(int argc, char **argv)
try {
    xphost::ignoreWriteSignals();
    if (!xphost::standardFilesOpen()) {
        std::cerr << "xphost: the standard output is closed, and a session writes what the "
                     "plug-in does there\n";
        return 2;
    }
    xphost::Options options;
    std::string error;
    switch (xphost::parseCommandLine(argc, argv, &options, &error)) {
    case xphost::Parsed::Help: std::cout << xphost::usage(); return 0;
    case xphost::Parsed::Version:
        std::cout << "xphost " XPHOST_VERSION " (PhaseBlanker's host tool)\n";
        return 0;
    case xphost::Parsed::Error:
        // The line that says what is wrong, and where the rest is: the whole usage would bury
        // that line.
        std::cerr << "xphost: " << error << "\n  xphost --help lists the options and actions\n";
        return 2;
    case xphost::Parsed::Run: break;
    }
    return options.macSystem == "all" ? xphost::runEveryMacSystem(options, std::cerr)
                                      : xphost::run(options, std::cerr);
} catch (const std::exception &e) {
    // Whatever the session did not foresee ends it with one line, never an abort.
    std::cerr << "xphost: " << e.what() << "\n";
    return 1;
}
