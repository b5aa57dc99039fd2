// The kit's automatic scriptable object: registered methods, properties and
// attributes looked up by name, script errors turned into result texts.
#include "plugin/FbJSAPI.h"

namespace FB {

// A stored map is returned directly; otherwise the value must convert to a non-null page object,
// or bad_variant_cast is thrown. Members are read one after another, so one that vanishes after
// the names were listed comes back as an empty value.
VariantMap toVariantMap(const variant &value) {
    if (value.is_of_type<VariantMap>())
        return value.convert_cast<VariantMap>();
    JSObjectPtr object = value.convert_cast<JSObjectPtr>();
    if (object == nullptr)
        throw bad_variant_cast("Cannot convert to map");
    VariantMap map;
    for (const std::string &name : object->GetMemberNames())
        map[name] = object->GetProperty(name);
    return map;
}

JSAPIAuto::JSAPIAuto(std::string description) : description_(std::move(description)) {}

bool JSAPIAuto::HasMethod(const std::string &name) const { return methods_.count(name) != 0; }

// Attributes can change after construction and need the lock; the registered properties are read
// without it.
bool JSAPIAuto::HasProperty(const std::string &name) const {
    if (properties_.count(name) != 0)
        return true;
    std::lock_guard<std::mutex> guard(attributesLock_);
    return attributes_.count(name) != 0;
}

bool JSAPIAuto::Invoke(const std::string &name, const VariantList &args, variant &result, std::string &error) {
    auto it = methods_.find(name);
    if (it == methods_.end()) {
        error = "Method not found: " + name;
        return false;
    }
    try {
        // The method runs with no lock held, so it may use this object's properties or fire
        // events. An empty function throws std::bad_function_call, which ends up as error text
        // below.
        result = it->second(args);
        return true;
    } catch (const script_error &e) {
        error = e.what();
    } catch (const std::exception &e) {
        error = e.what();
    }
    return false;
}

// Properties are searched first and hide an attribute of the same name. The getter runs outside
// the lock, while an attribute is copied under it.
bool JSAPIAuto::GetProperty(const std::string &name, variant &result, std::string &error) {
    try {
        if (auto it = properties_.find(name); it != properties_.end()) {
            result = it->second.getter();
            return true;
        }
        std::lock_guard<std::mutex> guard(attributesLock_);
        if (auto it = attributes_.find(name); it != attributes_.end()) {
            result = it->second.value;
            return true;
        }
        error = "Property not found: " + name;
    } catch (const std::exception &e) {
        error = e.what();
    }
    return false;
}

bool JSAPIAuto::SetProperty(const std::string &name, const variant &value, std::string &error) {
    try {
        if (auto it = properties_.find(name); it != properties_.end()) {
            // A missing setter ends the call here, even if a writable attribute has the same name.
            if (!it->second.setter) {
                error = "Property is read-only: " + name;
                return false;
            }
            it->second.setter(value);
            return true;
        }
        std::lock_guard<std::mutex> guard(attributesLock_);
        if (auto it = attributes_.find(name); it != attributes_.end()) {
            if (it->second.readOnly) {
                error = "Property is read-only: " + name;
                return false;
            }
            it->second.value = value;
            return true;
        }
        error = "Property not found: " + name;
    } catch (const std::exception &e) {
        error = e.what();
    }
    return false;
}

// Lists methods, then properties, then attributes, each group sorted by name. A name registered in
// two groups appears twice.
std::vector<std::string> JSAPIAuto::GetMemberNames() const {
    std::vector<std::string> names;
    for (const auto &m : methods_)
        names.push_back(m.first);
    for (const auto &p : properties_)
        names.push_back(p.first);
    std::lock_guard<std::mutex> guard(attributesLock_);
    for (const auto &a : attributes_)
        names.push_back(a.first);
    return names;
}

// An empty sink detaches the listener.
void JSAPIAuto::SetEventSink(EventSink sink) {
    std::lock_guard<std::mutex> guard(sinkLock_);
    sink_ = std::move(sink);
}

// Registering a name again replaces the earlier method. The map has no lock, so this must be
// finished before other threads use the object.
void JSAPIAuto::registerMethod(const std::string &name, Method method) { methods_[name] = std::move(method); }

void JSAPIAuto::registerProperty(const std::string &name, Getter getter, Setter setter) {
    properties_[name] = Property{std::move(getter), std::move(setter)};
}

// Replaces both the value and the read-only mark. It ignores an existing read-only mark, so the
// plug-in can update what the page cannot.
void JSAPIAuto::registerAttribute(const std::string &name, const variant &value, bool readOnly) {
    std::lock_guard<std::mutex> guard(attributesLock_);
    attributes_[name] = Attribute{value, readOnly};
}

void JSAPIAuto::FireEvent(const std::string &name, const VariantList &args) {
    // The copy keeps the callable alive during the call. An event already under way can therefore
    // still reach the old sink after SetEventSink has returned.
    EventSink sink;
    {
        std::lock_guard<std::mutex> guard(sinkLock_);
        sink = sink_;
    }
    // The sink runs without the lock: it may fire again or replace itself.
    if (sink)
        sink(name, args);
}

} // namespace FB
