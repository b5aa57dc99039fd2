// The kit's plug-in object and factory. One PluginCore per page element; the
// kit calls it on the browser thread: host first, then window events, the root
// scriptable object on first need, shutdown before the last reference goes.
#pragma once

#include <memory>
#include <string>

#include "plugin/FbJSAPI.h"
#include "plugin/FbPluginWindow.h"

namespace FB {

class PluginEventSink : public std::enable_shared_from_this<PluginEventSink> {
public:
    virtual ~PluginEventSink() = default;
    // True when the event was handled.
    virtual bool HandleEvent(PluginEvent *event, PluginEventSource *source) = 0;
};

class PluginCore : public PluginEventSink {
public:
    PluginCore() = default;
    virtual void SetHost(const BrowserHostPtr &host) { host_ = host; }
    virtual PluginWindow *GetWindow() const { return window_; }
    virtual void SetWindow(PluginWindow *window) { window_ = window; }
    virtual void ClearWindow() { window_ = nullptr; }
    virtual void setReady() { onPluginReady(); }
    virtual void onPluginReady() {}
    virtual void shutdown() {}
    virtual JSAPIPtr createJSAPI() = 0;
    // Made by createJSAPI on the first call and kept.
    virtual JSAPIPtr getRootJSAPI() {
        if (rootJSAPI_ == nullptr)
            rootJSAPI_ = createJSAPI();
        return rootJSAPI_;
    }
    virtual bool isWindowless() { return false; }
    virtual void setFSPath(const std::string &path) { fsPath_ = path; }
    virtual BrowserHostPtr getHost() const { return host_; }

protected:
    void releaseRootJSAPI() { rootJSAPI_.reset(); }
    const std::string &getFSPath() const { return fsPath_; }

private:
    BrowserHostPtr host_;
    PluginWindow *window_ = nullptr;
    JSAPIPtr rootJSAPI_;
    std::string fsPath_;
};
using PluginCorePtr = std::shared_ptr<PluginCore>;

class FactoryBase {
public:
    virtual ~FactoryBase() = default;
    virtual PluginCorePtr createPlugin(const std::string &mimetype) = 0;
    virtual void globalPluginInitialize() {}
    virtual void globalPluginDeinitialize() {}
    virtual std::string getPluginName(const std::string &mimetype) = 0;
    virtual std::string getPluginDescription(const std::string &mimetype) = 0;
};
using FactoryBasePtr = std::shared_ptr<FactoryBase>;

} // namespace FB

// The plug-in's one factory; defined by the plug-in.
FB::FactoryBasePtr getFactoryInstance();
