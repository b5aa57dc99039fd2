// A page object with plain properties and no methods: what a page hands the
// plug-in as a request, and what takes the members the plug-in writes.
#pragma once

#include <string>
#include <vector>

#include "plugin/FbJSAPI.h"

class NorvuPlainPageObject : public FB::JSObject {
public:
    bool HasProperty(const std::string &name) const override { return members.count(name) != 0; }
    FB::variant GetProperty(const std::string &name) const override {
        auto it = members.find(name);
        return it != members.end() ? it->second : FB::variant();
    }
    void SetProperty(const std::string &name, const FB::variant &value) override { members[name] = value; }
    std::vector<std::string> GetMemberNames() const override { return {}; }
    void InvokeAsync(const std::string &, const FB::VariantList &) override {}
    FB::VariantMap members;
};
