// What the plug-in tests share: a browser host without a browser thread (for
// the plug-in objects the tests make themselves) and a page object that
// records the out-events handed to it, on whichever thread they come.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/NorvuClient.h"
#include "plugin/FbBrowserHost.h"
#include "plugin/FbJSAPI.h"
#include "support/NorvuClientFake.h"

// Marked out-events: the engine's out-event "OutEventLinked" carrying the mark as its error.
inline void RaiseMarked(uint32_t mark) {
    const NorvuClientOutEventLinked linked = {mark};
    NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_LINKED, &linked, sizeof linked);
}

// The mark of an out-event object, 270000 or 270001 for the plug-in's own; 0 for any other.
inline uint32_t OutEventMark(const FB::VariantMap &members) {
    auto type = members.find("type");
    if (type == members.end())
        return 0;
    const std::string name = type->second.convert_cast<std::string>();
    if (name == "OutEventPluginConnectionSuccess")
        return NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_SUCCESS;
    if (name == "OutEventPluginConnectionFailure")
        return NORVU_CLIENT_OUT_EVENT_PLUGIN_CONNECTION_FAILURE;
    auto error = members.find("error");
    return name == "OutEventLinked" && error != members.end() ? error->second.convert_cast<uint32_t>() : 0;
}

// The members of an out-event object handed to the page as a plug-in object.
inline FB::VariantMap OutEventMembers(const FB::JSAPIPtr &object) {
    FB::VariantMap members;
    for (const std::string &name : object->GetMemberNames()) {
        FB::variant value;
        std::string error;
        if (object->GetProperty(name, value, error))
            members[name] = value;
    }
    return members;
}

class PluginTestHost : public FB::BrowserHost {
public:
    explicit PluginTestHost(std::string origin = "norvu://local") : origin_(std::move(origin)) {}
    bool isMainThread() const override { return true; }
    bool ScheduleOnMainThread(std::function<void()> call) override {
        call();
        return true;
    }
    std::string getPageOrigin() const override { return origin_; }
    void freeRetainedObjects() override {}
    uint64_t getMonotonicMs() const override { return 0; }
    uint32_t getParentWindow(uint32_t window) const override {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = parents_.find(window);
        return it != parents_.end() ? it->second : 0;
    }
    std::string getWindowTitle(uint32_t window) const override {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = titles_.find(window);
        return it != titles_.end() ? it->second : std::string();
    }
    void invalidateWindow(uint32_t window) override {
        std::lock_guard<std::mutex> guard(lock_);
        invalidated_.push_back(window);
    }

    void addWindow(uint32_t window, uint32_t parent, const std::string &title) {
        std::lock_guard<std::mutex> guard(lock_);
        parents_[window] = parent;
        titles_[window] = title;
    }
    std::vector<uint32_t> invalidated() const {
        std::lock_guard<std::mutex> guard(lock_);
        return invalidated_;
    }

private:
    const std::string origin_;
    mutable std::mutex lock_;
    std::map<uint32_t, uint32_t> parents_;
    std::map<uint32_t, std::string> titles_;
    std::vector<uint32_t> invalidated_;
};

// Records the mark of every out-event object handed to its method.
class RecordingPageObject : public FB::JSObject {
public:
    bool HasProperty(const std::string &) const override { return false; }
    FB::variant GetProperty(const std::string &) const override { return {}; }
    void SetProperty(const std::string &, const FB::variant &) override {}
    std::vector<std::string> GetMemberNames() const override { return {}; }
    void InvokeAsync(const std::string &, const FB::VariantList &args) override {
        const FB::VariantMap members = args.at(0).convert_cast<FB::VariantMap>();
        std::lock_guard<std::mutex> guard(lock_);
        types_.push_back(OutEventMark(members));
    }
    std::vector<uint32_t> types() const {
        std::lock_guard<std::mutex> guard(lock_);
        return types_;
    }

private:
    mutable std::mutex lock_;
    std::vector<uint32_t> types_;
};
