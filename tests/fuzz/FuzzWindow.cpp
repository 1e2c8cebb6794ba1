// Fuzz target: arbitrary sequences of user actions and raw widget messages with arbitrary
// parameters, sent to the control window. Checked after every step against a model of the
// window: start returns 1, at most one live window, no host fault (no dead widget used), each
// frame draws exactly the phases the model says, nothing left after stop.
#include "HostDouble.h"
#include "loader/DoubleReset.h"
#include "loader/ModuleLoader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char *const kLabels[8] = {"Terrain", "Airports", "Vectors", "Airplanes",
                                "Objects", "Panel",    "Gauges",  "Window"};
const int kPhases[8] = {5, 10, 15, 25, 20, 40, 45, 50};

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz_window: %s\n", what);
        abort();
    }
}

struct Bytes {
    const uint8_t *data;
    size_t size, pos = 0;
    bool more() const { return pos < size; }
    uint8_t next() { return pos < size ? data[pos++] : 0; }
    intptr_t word()
    {
        intptr_t v = 0;
        for (size_t i = 0; i < sizeof v; i++)
            v = (v << 8) | next();
        return v;
    }
};

struct Model {
    bool shown = false;
    int boxes[8] = {};
    bool hidden[8] = {};
    void apply()
    {
        for (int i = 0; i < 8; i++)
            hidden[i] = boxes[i] == 0;
    }
    void setAll(int state)
    {
        for (int &b : boxes)
            b = state;
        apply();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The module is loaded once and started anew for every input, in a fresh host session:
    // libFuzzer cannot follow an instrumented module that is unloaded, and start sets every
    // global the plug-in reads (stop has already cleared the window flag).
    std::string error;
    static std::unique_ptr<host::LoadedModule> loaded =
        host::LoadedModule::load(PB_LINUX_MODULE, &error);
    check(loaded != nullptr, error.c_str());
    host::resetDouble();
    host::setSystemPath("/nonexistent-pbfuzz/");
    char name[256], sig[256], desc[256];
    check(loaded->start(name, sig, desc) == 1, "start did not return 1");

    Model model;
    Bytes in{data, size};
    while (in.more()) {
        uint8_t op = in.next() % 7;
        std::vector<XPWidgetID> windows = host::mainWindows();
        XPWidgetID main = windows.empty() ? nullptr : windows.front();
        if (op == 0) {
            check(host::chooseMenuItem({"PhaseBlanker", "PhaseBlanker"}, &error), error.c_str());
            if (!model.shown) {
                model.shown = true;
                model.setAll(1);
            }
        } else if (op == 1 && main) {
            int row = in.next() % 8;
            host::clickCheckBox(host::findCheckBoxInRow(kLabels[row]));
            model.boxes[row] = model.boxes[row] ? 0 : 1;
            model.apply();
        } else if ((op == 2 || op == 3) && main) {
            host::pressButton(host::findButton(op == 2 ? " Enable All" : " Disable All"));
            model.setAll(op == 2 ? 1 : 0);
        } else if (op == 4 && main) {
            host::clickCloseBox(main);
            model.shown = false;
        } else if (op == 5) {
            host::Frame frame = host::runFrame();
            for (int i = 0; i < 8; i++)
                check(frame.isDrawn(kPhases[i]) != model.hidden[i], "frame differs from the model");
        } else if (op == 6 && main) {
            // A raw message from the host or another widget, with any parameters.
            static const int kMessages[] = {host::xpMsg_Create,
                                            host::xpMsg_Destroy,
                                            xpMessage_CloseButtonPushed,
                                            xpMsg_PushButtonPressed,
                                            xpMsg_ButtonStateChanged,
                                            1302,
                                            9999}; // 1302, 9999: numbers no widget message has
            int message = kMessages[in.next() % 7];
            XPWidgetID enableAll = host::findButton(" Enable All");
            XPWidgetID disableAll = host::findButton(" Disable All");
            intptr_t param1;
            switch (in.next() % 4) {
            case 0: param1 = reinterpret_cast<intptr_t>(enableAll); break;
            case 1: param1 = reinterpret_cast<intptr_t>(disableAll); break;
            case 2:
                param1 =
                    reinterpret_cast<intptr_t>(host::findCheckBoxInRow(kLabels[in.next() % 8]));
                break;
            default: param1 = in.word();
            }
            intptr_t param2 = in.word();
            int answer = host::sendMessage(main, message, param1, param2);
            bool handled = message == xpMessage_CloseButtonPushed ||
                           message == xpMsg_PushButtonPressed ||
                           message == xpMsg_ButtonStateChanged;
            check(answer == (handled ? 1 : 0), "a message was answered wrongly");
            if (message == xpMessage_CloseButtonPushed)
                model.shown = false;
            if (message == xpMsg_ButtonStateChanged)
                model.apply();
            if (message == xpMsg_PushButtonPressed &&
                param1 == reinterpret_cast<intptr_t>(enableAll))
                model.setAll(1);
            if (message == xpMsg_PushButtonPressed &&
                param1 == reinterpret_cast<intptr_t>(disableAll))
                model.setAll(0);
        }
        check(host::faults().empty(), "host fault");
        check(host::mainWindows().size() == (model.shown ? 1u : 0u), "window count differs");
    }
    loaded->stop();
    check(host::liveWidgets().empty(), "widgets left after stop");
    check(host::faults().empty(), "host fault at stop");
    return 0;
}
