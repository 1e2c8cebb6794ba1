// What each of the host tool's actions does to the session: the user's clicks, the
// simulator's frames and its plug-in admin's enable, disable and stop, and a picture.
#include "Actions.h"

#include "Snapshot.h"
#include "Text.h"
#include "UserFiles.h"

#include <sys/stat.h>

#include <cstring>
#include <sstream>

namespace xphost {

namespace {

// Gives one line for a frame, such as "frame 3: Objects drawn, Airplanes HIDDEN". isCalled is
// asked before isDrawn, so a phase the renderer does not have is told apart from one that was
// called and then hidden.
std::string frameLine(int number, const host::Frame &frame)
{
    std::string line = "frame " + std::to_string(number) + ":";
    // In the window's rows' order (the host draws Objects before Airplanes).
    for (const auto &[name, phase] : host::namedPhases())
        line += std::string(" ") + name +
                (!frame.isCalled(phase) ? " not drawn by this renderer"
                 : frame.isDrawn(phase) ? " drawn"
                                        : " HIDDEN") +
                ",";
    // Each phase added a comma after itself; the last one goes here, before the note on plug-in
    // windows can follow it.
    line.pop_back();
    if (!frame.pluginWindowsDrawn)
        line += " (so no plug-in window was drawn, this one's included)";
    return line;
}

// Splits the path at each slash, so "A/B" becomes the captions A and B, and a caption that itself
// holds a slash cannot be named.
std::string chooseMenu(Session &s, const std::string &menuPath)
{
    std::vector<std::string> path;
    std::stringstream parts(menuPath);
    for (std::string part; std::getline(parts, part, '/');)
        path.push_back(part);
    std::string error;
    if (!host::chooseMenuItem(path, &error))
        return "unknown menu path: " + error;
    s.out << "chose " << menuPath << "\n";
    return "";
}

// Captions as a list a user can copy from, each quoted so that a leading space shows.
std::string quoted(const std::vector<std::string> &captions)
{
    std::string out;
    for (const std::string &c : captions)
        out += (out.empty() ? "\"" : ", \"") + c + "\"";
    return out.empty() ? "none" : out;
}

// The captions of the rows that have a check box, and of the push buttons, in the window.
std::vector<std::string> rowCaptions()
{
    // Filtered by the same lookup that setBox uses, so its message offers only rows that tick and
    // clear can find.
    std::vector<std::string> out;
    for (const host::Widget &w : host::liveWidgets())
        if (w.widgetClass == xpWidgetClass_Caption && host::findCheckBoxInRow(w.descriptor))
            out.push_back(w.descriptor);
    return out;
}

std::vector<std::string> buttonCaptions()
{
    // Buttons without a caption are left out, since press has only a caption to find a button by.
    std::vector<std::string> out;
    for (const host::Widget &w : host::liveWidgets())
        if (w.widgetClass == xpWidgetClass_Button && !w.descriptor.empty())
            out.push_back(w.descriptor);
    return out;
}

// Does the work of tick (want 1) and clear (want 0). It changes the box by clicking it, and a box
// already in the wanted state gets no click.
std::string setBox(Session &s, const std::string &caption, intptr_t want)
{
    XPWidgetID box = host::findCheckBoxInRow(caption);
    if (box == nullptr)
        return "no check box stands in a row with that caption; the rows are " +
               quoted(rowCaptions());
    // The state is read again before each click, and two clicks are the limit, so a box that does
    // not take the wanted state cannot keep the loop going. isLive is tested first because a click
    // may lead to the box being destroyed, and the property is then not read.
    for (int click = 0; click < 2 && host::isLive(box) &&
                        host::widget(box)->property(xpProperty_ButtonState) != want;
         click++)
        host::clickCheckBox(box);
    s.out << (want ? "ticked " : "cleared ") << caption << "\n";
    return "";
}

std::string tick(Session &s, const std::string &caption)
{
    return setBox(s, caption, 1);
}

std::string clear(Session &s, const std::string &caption)
{
    return setBox(s, caption, 0);
}

std::string press(Session &s, const std::string &caption)
{
    XPWidgetID button = host::findButton(caption);
    if (button == nullptr)
        return "no push button has that caption; the push buttons are " + quoted(buttonCaptions());
    host::pressButton(button);
    s.out << "pressed \"" << caption << "\"\n";
    return "";
}

std::string close(Session &s, const std::string &)
{
    // back() needs a list that is not empty, so a main window must exist before this runs; the
    // action's table entry sets needsWindow.
    host::clickCloseBox(host::mainWindows().back());
    s.out << "closed the window\n";
    return "";
}

// The numbering runs on through the session because the counter lives in it: "frame" and then
// "frames 2" print frames 1, 2 and 3. A count of zero or less runs nothing and is no error.
std::string frames(Session &s, int count)
{
    // A failed write ends the run at once; the session then says so.
    for (int i = 0; i < count && s.out; i++)
        s.out << frameLine(++s.frames, host::runFrame()) << "\n";
    return "";
}

std::string frame(Session &s, const std::string &)
{
    return frames(s, 1);
}

std::string framesOf(Session &s, const std::string &count)
{
    return frames(s, std::stoi(count)); // checked when the command line was read
}

std::string disable(Session &s, const std::string &)
{
    if (s.enabled)
        s.module.disable();
    // Must read enabled before the next line clears it, or each call would report "already
    // disabled".
    s.out << (s.enabled ? "disabled" : "already disabled") << "\n";
    s.enabled = false;
    return "";
}

std::string enable(Session &s, const std::string &)
{
    // A plug-in that is already enabled is not called again; the 1 then keeps the note on
    // XPluginEnable's return value out of the message.
    int result = s.enabled ? 1 : s.module.enable();
    s.out << (s.enabled ? "already enabled" : "enabled")
          << (result == 1 ? "" : " (XPluginEnable returned " + std::to_string(result) + ")")
          << "\n";
    s.enabled = true;
    return "";
}

std::string stop(Session &s, const std::string &)
{
    s.stop();
    s.out << "stopped\n";
    return "";
}

std::string snapshot(Session &s, const std::string &file)
{
    // Replaced whole (UserFiles.h), so a failed write leaves the old picture as it was and a
    // symlink is replaced rather than written through; anything but a file is left alone.
    struct stat st;
    // lstat looks at the name itself, so a symlink counts as a link even when it leads to a folder
    // or a device. Where nothing has that name yet, lstat fails and the write goes ahead.
    if (lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return S_ISDIR(st.st_mode) ? "is a folder; --snapshot writes a file"
                                   : "is not a regular file (a device, a FIFO or a socket); "
                                     "--snapshot replaces only a file";
    std::string error;
    if (!writeOutputFile(file, snapshotSvg(), &error))
        return error;
    // Only the first note that applies is printed, so the tests run from the broadest cause of an
    // empty picture, no window at all, to the narrowest.
    s.out << "wrote " << shown(file)
          << (host::mainWindows().empty() ? " (no window is shown: the picture is empty)"
              : !host::pluginWindowsDrawn()
                  ? " (the last frame hid the Window phase, which draws the plug-ins' windows: "
                    "the picture shows none)"
              : host::shownWidgets().empty()
                  ? " (the plug-in is disabled, and a disabled plug-in's windows are not drawn: "
                    "the picture shows none)"
                  : "")
          << "\n";
    return "";
}

} // namespace

// logSeen_ counts characters of the log and callsSeen_ entries of the call list, and only what
// lies beyond them is printed. With 40 characters seen, a log of 65 yields its last 25. The log
// must not shrink between calls, as substr throws when its start is past the end.
void Reporter::flush()
{
    std::string log = host::logText();
    std::string fresh = log.substr(logSeen_);
    logSeen_ = log.size();
    std::istringstream lines(fresh);
    for (std::string line; std::getline(lines, line);)
        out_ << "log: " << line << "\n";
    // Calls are printed after all the new log lines, so the output does not show how the two were
    // interleaved.
    std::vector<std::string> calls = host::callTexts();
    if (showCalls_)
        for (size_t i = callsSeen_; i < calls.size(); i++)
            out_ << "  call " << calls[i] << "\n";
    callsSeen_ = calls.size();
}

// Clears enabled, so a later disable action does not call the plug-in again. It does not look at
// stopped itself: a second call would run module.stop() again.
void Session::stop()
{
    if (enabled)
        module.disable();
    enabled = false;
    module.stop(); // marked, so that a crash in it names XPluginStop
    stopped = true;
}

// Built at the first call and kept until the program ends, so the pointers findAction hands out
// stay valid. The rows' order is the order of the help text.
const std::vector<ActionEntry> &actionTable()
{
    static const std::vector<ActionEntry> table = {
        {"menu", "A/B", "a menu path such as PhaseBlanker/PhaseBlanker",
         "choose a menu item by its captions", false, chooseMenu},
        {"tick", "CAPTION", "the caption of a check box's row",
         "tick the check box in that caption's row", true, tick},
        {"clear", "CAPTION", "the caption of a check box's row",
         "clear the check box in that caption's row", true, clear},
        {"press", "CAPTION", "a push button's caption",
         "press a push button (mind the leading space of \" Enable All\")", true, press},
        {"close", nullptr, nullptr, "click the window's close box", true, close},
        {"frame", nullptr, nullptr, "run one frame and print what it drew", false, frame},
        {"frames", "N", "a number of frames", "run N frames", false, framesOf},
        {"disable", nullptr, nullptr, "XPluginDisable, as the simulator's plug-in admin calls it",
         false, disable},
        {"enable", nullptr, nullptr, "XPluginEnable, as the simulator's plug-in admin calls it",
         false, enable},
        {"stop", nullptr, nullptr, "disable and stop the plug-in (the session's end does it too)",
         false, stop},
        {"snapshot", "FILE.svg", "an .svg file to write", "write a picture of the live windows",
         false, snapshot},
    };
    return table;
}

// Takes the name without its leading dashes and compares it exactly, case included. An unknown
// name gives null, which the caller must test for.
const ActionEntry *findAction(const std::string &name)
{
    for (const ActionEntry &a : actionTable())
        if (name == a.name)
            return &a;
    return nullptr;
}

std::string actionHelp()
{
    std::string out;
    for (const ActionEntry &a : actionTable()) {
        std::string left =
            std::string("--") + a.name + (a.argument ? " " + std::string(a.argument) : "");
        // Pads the left column to 22 characters: "--menu A/B" has 10 and gets 12 spaces. An entry
        // of 22 or more gets a single space, and testing the size first keeps the unsigned
        // subtraction from wrapping round.
        out += "    " + left + std::string(left.size() < 22 ? 22 - left.size() : 1, ' ') + a.help +
               "\n";
    }
    return out;
}

} // namespace xphost
