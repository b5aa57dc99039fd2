// Script values of the plug-in kit: what crosses between the page's script and
// the plug-in. A value is empty, null, a bool, a signed or unsigned 32-bit
// integer, a double, a one-byte character, a string, an array, a map from
// member name to value, a page object (JSObject) or a plug-in object (JSAPI).
// Conversions follow the page's rules (numbers convert among themselves and
// from numeric text); one that cannot be made throws FB::bad_variant_cast,
// which the kit turns into a script error for the calling page. Host and
// plug-in share this header: values cross the module boundary as they are.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace FB {

class JSObject;
class JSAPI;
using JSObjectPtr = std::shared_ptr<JSObject>;
using JSAPIPtr = std::shared_ptr<JSAPI>;

// An error handed to the calling script as its exception text.
struct script_error : std::runtime_error {
    explicit script_error(const std::string &text) : std::runtime_error(text) {}
};
struct bad_variant_cast : script_error {
    explicit bad_variant_cast(const std::string &text) : script_error(text) {}
};

struct FBVoid {
    bool operator==(const FBVoid &) const = default;
};
struct FBNull {
    bool operator==(const FBNull &) const = default;
};

class variant;
using VariantList = std::vector<variant>;
using VariantMap = std::map<std::string, variant>;

class variant {
public:
    using Value = std::variant<FBVoid, FBNull, bool, int32_t, uint32_t, double, char, std::string, VariantList,
                               VariantMap, JSObjectPtr, JSAPIPtr>;

    variant() = default;
    variant(FBNull v) : value_(v) {}
    variant(bool v) : value_(v) {}
    variant(int32_t v) : value_(v) {}
    variant(uint32_t v) : value_(v) {}
    variant(double v) : value_(v) {}
    variant(char v) : value_(v) {}
    variant(const char *v) : value_(std::string(v != nullptr ? v : "")) {}
    variant(std::string v) : value_(std::move(v)) {}
    variant(VariantList v) : value_(std::move(v)) {}
    variant(VariantMap v) : value_(std::move(v)) {}
    variant(JSObjectPtr v) : value_(std::move(v)) {}
    variant(JSAPIPtr v) : value_(std::move(v)) {}
    template <typename T>
        requires std::is_base_of_v<JSObject, T>
    variant(std::shared_ptr<T> v) : value_(JSObjectPtr(std::move(v))) {}

    template <typename T> bool is_of_type() const { return std::holds_alternative<T>(value_); }
    bool empty() const { return is_of_type<FBVoid>(); }
    bool is_null() const { return is_of_type<FBNull>(); }
    const Value &value() const { return value_; }
    bool operator==(const variant &other) const { return value_ == other.value_; }

    // The value as T, converted by the page's rules; throws bad_variant_cast.
    template <typename T> T convert_cast() const;

private:
    bool asDouble(double &out) const {
        if (auto *b = std::get_if<bool>(&value_))
            out = *b ? 1 : 0;
        else if (auto *i = std::get_if<int32_t>(&value_))
            out = *i;
        else if (auto *u = std::get_if<uint32_t>(&value_))
            out = *u;
        else if (auto *d = std::get_if<double>(&value_))
            out = *d;
        else if (auto *c = std::get_if<char>(&value_))
            out = static_cast<unsigned char>(*c);
        else if (auto *s = std::get_if<std::string>(&value_)) {
            if (s->empty())
                return false;
            errno = 0;
            char *end = nullptr;
            out = std::strtod(s->c_str(), &end);
            return errno == 0 && end == s->c_str() + s->size();
        } else
            return false;
        return !std::isnan(out);
    }
    template <typename I> I asInteger(const char *name) const {
        double d = 0;
        if (!asDouble(d))
            throw bad_variant_cast(std::string("Cannot convert to ") + name);
        // Out-of-range numbers are refused rather than wrapped.
        d = std::trunc(d);
        if (d < static_cast<double>(std::numeric_limits<I>::min()) ||
            d > static_cast<double>(std::numeric_limits<I>::max()))
            throw bad_variant_cast(std::string("Value out of range for ") + name);
        return static_cast<I>(d);
    }

    Value value_;
};

template <> inline bool variant::convert_cast<bool>() const {
    if (auto *b = std::get_if<bool>(&value_))
        return *b;
    if (auto *s = std::get_if<std::string>(&value_))
        return !s->empty() && *s != "false" && *s != "0";
    if (empty() || is_null())
        return false;
    double d = 0;
    if (asDouble(d))
        return d != 0;
    return true; // objects, arrays and maps are truthy
}
template <> inline int32_t variant::convert_cast<int32_t>() const { return asInteger<int32_t>("int"); }
template <> inline uint32_t variant::convert_cast<uint32_t>() const { return asInteger<uint32_t>("unsigned int"); }
template <> inline uint8_t variant::convert_cast<uint8_t>() const { return asInteger<uint8_t>("unsigned char"); }
template <> inline double variant::convert_cast<double>() const {
    double d = 0;
    if (!asDouble(d))
        throw bad_variant_cast("Cannot convert to double");
    return d;
}
template <> inline char variant::convert_cast<char>() const {
    if (auto *c = std::get_if<char>(&value_))
        return *c;
    return static_cast<char>(asInteger<uint8_t>("char"));
}
template <> inline std::string variant::convert_cast<std::string>() const {
    if (auto *s = std::get_if<std::string>(&value_))
        return *s;
    if (auto *b = std::get_if<bool>(&value_))
        return *b ? "true" : "false";
    if (auto *i = std::get_if<int32_t>(&value_))
        return std::to_string(*i);
    if (auto *u = std::get_if<uint32_t>(&value_))
        return std::to_string(*u);
    if (auto *c = std::get_if<char>(&value_))
        return std::string(1, *c);
    if (auto *d = std::get_if<double>(&value_)) {
        if (std::trunc(*d) == *d && std::fabs(*d) < 1e15)
            return std::to_string(static_cast<int64_t>(*d));
        return std::to_string(*d);
    }
    if (is_null())
        return "null";
    throw bad_variant_cast("Cannot convert to string");
}
template <> inline VariantList variant::convert_cast<VariantList>() const {
    if (auto *l = std::get_if<VariantList>(&value_))
        return *l;
    throw bad_variant_cast("Cannot convert to array");
}
template <> inline VariantMap variant::convert_cast<VariantMap>() const {
    if (auto *m = std::get_if<VariantMap>(&value_))
        return *m;
    throw bad_variant_cast("Cannot convert to map");
}
template <> inline JSObjectPtr variant::convert_cast<JSObjectPtr>() const {
    if (auto *o = std::get_if<JSObjectPtr>(&value_))
        return *o;
    if (empty() || is_null())
        return nullptr;
    throw bad_variant_cast("Cannot convert to object");
}

} // namespace FB
