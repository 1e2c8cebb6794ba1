// The XPWidgets half of the host double: a tree of widgets with geometry, descriptor, class,
// properties and widget functions, message passing as the standard widgets do it, the user's
// clicks, and a fault for every call that names a destroyed or unknown widget.
#include "HostDouble.h"

#include <algorithm>
#include <functional>

namespace host {
namespace {

struct WidgetRecord {
    Widget info;
    std::vector<XPWidgetFunc_t> functions; // oldest first
    const void *origin = nullptr;          // the code that created it
};

struct WidgetState {
    std::map<uintptr_t, WidgetRecord> live;
    std::vector<uintptr_t> order; // creation order of live widgets
    uintptr_t nextId = 1;
};

// Never destroyed: a module unloaded at the program's exit still finds the host to drop its
// registrations from, whatever order the static objects go in.
WidgetState &widgets()
{
    static WidgetState &s = *new WidgetState;
    return s;
}

// Widget IDs are the host's own opaque values, never reused within a session, so a dead ID
// can always be told from a live one.
uintptr_t keyOf(XPWidgetID id)
{
    return reinterpret_cast<uintptr_t>(id);
}

std::string nameOf(XPWidgetID id)
{
    if (id == nullptr)
        return "null";
    std::string name = "w" + std::to_string(keyOf(id) >> 4);
    if (widgets().live.count(keyOf(id)) == 0)
        name += "(dead)";
    return name;
}

WidgetRecord *liveRecord(XPWidgetID id, const char *op)
{
    auto it = widgets().live.find(keyOf(id));
    if (it == widgets().live.end()) {
        uintptr_t k = keyOf(id);
        bool wasIssued = k != 0 && (k & 0xF) == 0 && (k >> 4) < widgets().nextId;
        detail::fault(std::string(op) + ": " + (wasIssued ? "destroyed" : "unknown") + " widget " +
                      nameOf(id));
        return nullptr;
    }
    return &it->second;
}

void collectSubtree(uintptr_t key, std::vector<uintptr_t> &out);

// Takes a destroyed widget out of the tree, the one place that does: out of its parent's
// children and of the creation order; children it leaves behind (destroyed without them)
// become free-standing.
void unlinkWidget(uintptr_t key)
{
    auto it = widgets().live.find(key);
    if (it == widgets().live.end())
        return;
    for (XPWidgetID child : it->second.info.children)
        if (auto c = widgets().live.find(keyOf(child)); c != widgets().live.end())
            c->second.info.parent = nullptr;
    if (auto parent = widgets().live.find(keyOf(it->second.info.parent));
        parent != widgets().live.end()) {
        auto &siblings = parent->second.info.children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), it->second.info.id),
                       siblings.end());
    }
    widgets().live.erase(it);
    auto &order = widgets().order;
    order.erase(std::remove(order.begin(), order.end(), key), order.end());
}

// Collects a widget and everything inside it, the widget first.
void collectSubtree(uintptr_t key, std::vector<uintptr_t> &out)
{
    out.push_back(key);
    auto it = widgets().live.find(key);
    if (it == widgets().live.end())
        return;
    for (XPWidgetID child : it->second.info.children)
        collectSubtree(keyOf(child), out);
}

// Calls one widget's own functions, newest first, until one answers 1. The functions may
// destroy widgets, so the record is looked up again after each call.
int dispatchToOwnFunctions(uintptr_t key, XPWidgetMessage message, intptr_t p1, intptr_t p2)
{
    auto it = widgets().live.find(key);
    if (it == widgets().live.end())
        return 0;
    std::vector<XPWidgetFunc_t> fns = it->second.functions;
    PluginCall call("a widget callback");
    for (auto fn = fns.rbegin(); fn != fns.rend(); ++fn) {
        if (widgets().live.count(key) == 0)
            return 0;
        if (!detail::isCallable(reinterpret_cast<const void *>(*fn)))
            continue;
        if ((*fn)(message, reinterpret_cast<XPWidgetID>(key), p1, p2) == 1)
            return 1;
    }
    return 0;
}

} // namespace

void resetWidgets()
{
    widgets() = WidgetState{};
}

// An unloaded module's widgets go with it, each with everything inside it, and without
// messages: there is no code left to receive them.
void dropModuleWidgets(uintptr_t begin, uintptr_t end)
{
    std::vector<uintptr_t> doomed;
    for (auto &[key, record] : widgets().live) {
        bool owned = detail::within(record.origin, begin, end);
        for (XPWidgetFunc_t fn : record.functions)
            owned = owned || detail::within(reinterpret_cast<const void *>(fn), begin, end);
        if (owned)
            collectSubtree(key, doomed);
    }
    for (uintptr_t key : doomed)
        unlinkWidget(key);
}

intptr_t Widget::property(int propertyId) const
{
    auto it = properties.find(propertyId);
    return it == properties.end() ? 0 : it->second;
}

std::vector<Widget> liveWidgets()
{
    std::vector<Widget> out;
    for (uintptr_t key : widgets().order)
        out.push_back(widgets().live.at(key).info);
    return out;
}

std::vector<Widget> shownWidgets()
{
    // A plug-in's windows are drawn in the Window phase, by the plug-in that made them: none
    // when the last frame skipped that phase, and none of a disabled plug-in's.
    std::vector<Widget> out;
    if (!pluginWindowsDrawn())
        return out;
    for (uintptr_t key : widgets().order)
        if (detail::isCallable(widgets().live.at(key).origin))
            out.push_back(widgets().live.at(key).info);
    return out;
}

std::optional<Widget> widget(XPWidgetID id)
{
    auto it = widgets().live.find(keyOf(id));
    if (it == widgets().live.end())
        return std::nullopt;
    return it->second.info;
}

bool isLive(XPWidgetID id)
{
    return widgets().live.count(keyOf(id)) != 0;
}

XPWidgetID findCheckBoxInRow(const std::string &caption)
{
    std::vector<Widget> all = liveWidgets();
    for (const Widget &label : all) {
        if (label.widgetClass != xpWidgetClass_Caption || label.descriptor != caption)
            continue;
        for (const Widget &box : all)
            if (box.widgetClass == xpWidgetClass_Button && box.descriptor.empty() &&
                box.top == label.top && box.bottom == label.bottom && box.left >= label.right)
                return box.id;
    }
    return nullptr;
}

XPWidgetID findButton(const std::string &caption)
{
    for (const Widget &w : liveWidgets())
        if (w.widgetClass == xpWidgetClass_Button && w.descriptor == caption)
            return w.id;
    return nullptr;
}

std::string widgetName(XPWidgetID id)
{
    return nameOf(id);
}

std::vector<XPWidgetID> mainWindows()
{
    std::vector<XPWidgetID> out;
    for (const Widget &w : liveWidgets())
        if (w.widgetClass == xpWidgetClass_MainWindow)
            out.push_back(w.id);
    return out;
}

int sendMessage(XPWidgetID target, XPWidgetMessage message, intptr_t param1, intptr_t param2)
{
    if (liveRecord(target, "sendMessage") == nullptr)
        return 0;
    uintptr_t key = keyOf(target);
    while (key != 0) {
        auto it = widgets().live.find(key);
        if (it == widgets().live.end())
            return 0;
        uintptr_t parent = keyOf(it->second.info.parent);
        if (dispatchToOwnFunctions(key, message, param1, param2) == 1)
            return 1;
        key = parent;
    }
    return 0;
}

void clickCheckBox(XPWidgetID box)
{
    WidgetRecord *r = liveRecord(box, "clickCheckBox");
    if (r == nullptr)
        return;
    intptr_t newState = r->info.property(xpProperty_ButtonState) ? 0 : 1;
    r->info.properties[xpProperty_ButtonState] = newState;
    sendMessage(box, xpMsg_ButtonStateChanged, reinterpret_cast<intptr_t>(box), newState);
}

void pressButton(XPWidgetID button)
{
    if (liveRecord(button, "pressButton") == nullptr)
        return;
    sendMessage(button, xpMsg_PushButtonPressed, reinterpret_cast<intptr_t>(button), 0);
}

void clickCloseBox(XPWidgetID window)
{
    if (liveRecord(window, "clickCloseBox") == nullptr)
        return;
    sendMessage(window, xpMessage_CloseButtonPushed, 0, 0);
}

} // namespace host

using host::detail::record;

extern "C" {

HOST_WIDGETS_API XPWidgetID XPCreateWidget(int inLeft, int inTop, int inRight, int inBottom,
                                           int inVisible, const char *inDescriptor, int inIsRoot,
                                           XPWidgetID inContainer, XPWidgetClass inClass)
{
    record("XPCreateWidget",
           {std::to_string(inLeft), std::to_string(inTop), std::to_string(inRight),
            std::to_string(inBottom), std::to_string(inVisible), host::detail::quoted(inDescriptor),
            std::to_string(inIsRoot), inContainer ? host::nameOf(inContainer) : "0",
            std::to_string(inClass)});
    auto &ws = host::widgets();
    if (inContainer != nullptr && host::liveRecord(inContainer, "XPCreateWidget") == nullptr)
        return nullptr;
    uintptr_t key = ws.nextId++ << 4;
    host::WidgetRecord rec;
    rec.info.id = reinterpret_cast<XPWidgetID>(key);
    rec.info.left = inLeft;
    rec.info.top = inTop;
    rec.info.right = inRight;
    rec.info.bottom = inBottom;
    rec.info.visible = inVisible;
    rec.info.descriptor = inDescriptor ? inDescriptor : "";
    rec.origin = __builtin_return_address(0);
    rec.info.isRoot = inIsRoot;
    rec.info.parent = inContainer;
    rec.info.widgetClass = inClass;
    ws.live[key] = rec;
    ws.order.push_back(key);
    if (inContainer != nullptr)
        ws.live[host::keyOf(inContainer)].info.children.push_back(rec.info.id);
    return rec.info.id;
}

HOST_WIDGETS_API void XPSetWidgetProperty(XPWidgetID inWidget, XPWidgetPropertyID inProperty,
                                          intptr_t inValue)
{
    record("XPSetWidgetProperty",
           {host::nameOf(inWidget), std::to_string(inProperty), std::to_string(inValue)});
    if (host::WidgetRecord *r = host::liveRecord(inWidget, "XPSetWidgetProperty"))
        r->info.properties[inProperty] = inValue;
}

HOST_WIDGETS_API intptr_t XPGetWidgetProperty(XPWidgetID inWidget, XPWidgetPropertyID inProperty,
                                              int *inExists)
{
    record("XPGetWidgetProperty",
           {host::nameOf(inWidget), std::to_string(inProperty), inExists ? "ptr" : "null"});
    host::WidgetRecord *r = host::liveRecord(inWidget, "XPGetWidgetProperty");
    bool exists = r != nullptr && r->info.properties.count(inProperty) != 0;
    if (inExists)
        *inExists = exists ? 1 : 0;
    return exists ? r->info.properties[inProperty] : 0;
}

HOST_WIDGETS_API void XPAddWidgetCallback(XPWidgetID inWidget, XPWidgetFunc_t inNewCallback)
{
    record("XPAddWidgetCallback",
           {host::nameOf(inWidget),
            host::detail::nameOfFunction(reinterpret_cast<void *>(inNewCallback))});
    host::WidgetRecord *r = host::liveRecord(inWidget, "XPAddWidgetCallback");
    if (r == nullptr || inNewCallback == nullptr)
        return;
    r->functions.push_back(inNewCallback);
    r->info.functionCount = static_cast<int>(r->functions.size());
    // The library introduces itself to a new function at once; the answer is not used.
    host::PluginCall call("a widget callback");
    inNewCallback(host::xpMsg_Create, inWidget, 1, 0);
}

HOST_WIDGETS_API void XPDestroyWidget(XPWidgetID inWidget, int inDestroyChildren)
{
    record("XPDestroyWidget", {host::nameOf(inWidget), std::to_string(inDestroyChildren)});
    if (host::liveRecord(inWidget, "XPDestroyWidget") == nullptr)
        return;
    auto &ws = host::widgets();
    std::vector<uintptr_t> doomed;
    if (inDestroyChildren)
        host::collectSubtree(host::keyOf(inWidget), doomed);
    else
        doomed.push_back(host::keyOf(inWidget));

    // Every widget's functions hear of its end before any of them is gone.
    for (uintptr_t key : doomed) {
        auto it = ws.live.find(key);
        if (it == ws.live.end())
            continue;
        std::vector<XPWidgetFunc_t> fns = it->second.functions;
        host::PluginCall call("a widget callback");
        for (auto fn = fns.rbegin(); fn != fns.rend(); ++fn)
            if ((*fn)(host::xpMsg_Destroy, reinterpret_cast<XPWidgetID>(key), inDestroyChildren,
                      0) == 1)
                break;
    }

    for (uintptr_t key : doomed)
        host::unlinkWidget(key);
}

} // extern "C"
