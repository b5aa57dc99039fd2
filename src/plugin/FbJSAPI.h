// Scriptable objects of the plug-in kit. A JSObject is a page object that the
// host owns (property access, and a method call queued onto the browser
// thread); a JSAPI is an object the plug-in shows to the page. JSAPIAuto is a
// JSAPI whose methods, properties and read-only attributes are registered by
// name. Calls from the host arrive on the browser thread; the entry points
// catch every script_error and report its text, so nothing is thrown across
// the module boundary. Events are fired by name to the listeners the host
// attached (the host delivers them on the browser thread).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/FbVariant.h"

namespace FB {

class JSObject {
public:
    virtual ~JSObject() = default;
    virtual bool HasProperty(const std::string &name) const = 0;
    // An empty value when there is no such property.
    virtual variant GetProperty(const std::string &name) const = 0;
    virtual void SetProperty(const std::string &name, const variant &value) = 0;
    virtual std::vector<std::string> GetMemberNames() const = 0;
    // Calls the method later on the browser thread; returns at once.
    virtual void InvokeAsync(const std::string &method, const VariantList &args) = 0;
};

// A map from a page value: a map as it is, a page object member by member.
VariantMap toVariantMap(const variant &value);

// Receives the events an object fires; the host attaches one per object.
using EventSink = std::function<void(const std::string &name, const VariantList &args)>;

class JSAPI {
public:
    virtual ~JSAPI() = default;
    virtual bool HasMethod(const std::string &name) const = 0;
    virtual bool HasProperty(const std::string &name) const = 0;
    // False with the script error text in error when the call failed.
    virtual bool Invoke(const std::string &name, const VariantList &args, variant &result, std::string &error) = 0;
    virtual bool GetProperty(const std::string &name, variant &result, std::string &error) = 0;
    virtual bool SetProperty(const std::string &name, const variant &value, std::string &error) = 0;
    virtual std::vector<std::string> GetMemberNames() const = 0;
    virtual void SetEventSink(EventSink sink) = 0;
};

class JSAPIAuto : public JSAPI {
public:
    using Method = std::function<variant(const VariantList &)>;
    using Getter = std::function<variant()>;
    using Setter = std::function<void(const variant &)>;

    explicit JSAPIAuto(std::string description = "<JSAPI-Auto Javascript Object>");

    bool HasMethod(const std::string &name) const override;
    bool HasProperty(const std::string &name) const override;
    bool Invoke(const std::string &name, const VariantList &args, variant &result, std::string &error) override;
    bool GetProperty(const std::string &name, variant &result, std::string &error) override;
    bool SetProperty(const std::string &name, const variant &value, std::string &error) override;
    std::vector<std::string> GetMemberNames() const override;
    void SetEventSink(EventSink sink) override;

    const std::string &getDescription() const { return description_; }
    void registerMethod(const std::string &name, Method method);
    // A null setter makes the property read-only.
    void registerProperty(const std::string &name, Getter getter, Setter setter = nullptr);
    void registerAttribute(const std::string &name, const variant &value, bool readOnly = true);

    // Hands the event to the attached sink; dropped when none is attached.
    void FireEvent(const std::string &name, const VariantList &args);

private:
    struct Property {
        Getter getter;
        Setter setter;
    };
    struct Attribute {
        variant value;
        bool readOnly;
    };

    std::string description_;
    // Registration happens in constructors; the sink may be set and read on any thread.
    std::map<std::string, Method> methods_;
    std::map<std::string, Property> properties_;
    mutable std::mutex attributesLock_;
    std::map<std::string, Attribute> attributes_;
    mutable std::mutex sinkLock_;
    EventSink sink_;
};

} // namespace FB
