// JSON lines to script values and back, on nlohmann::json in its
// non-throwing mode: parse with exceptions off and check for a discarded
// value, dump with bad UTF-8 replaced.
#include "app/main/NorvuDriverLine.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "plugin/FbJSAPI.h"

namespace {

using Json = nlohmann::json;

// The integer as a script value; false for one outside 32 bits.
bool IntegerValue(const Json &number, FB::variant &out) {
    // The parser stores whole numbers without a minus sign as unsigned and negative ones as
    // signed, hence the two paths. 2147483647 becomes an int32_t, 2147483648 a uint32_t, and
    // 4294967296 is refused.
    if (number.is_number_unsigned()) {
        const uint64_t v = number.get<uint64_t>();
        if (v > std::numeric_limits<uint32_t>::max())
            return false;
        out = v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? FB::variant(static_cast<int32_t>(v))
                                                                              : FB::variant(static_cast<uint32_t>(v));
        return true;
    }
    const int64_t v = number.get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool ToVariant(const Json &json, int depth, FB::variant &out, std::string &error);

// Converts the members one level deeper than the object that holds them. On failure the map keeps
// what was converted before the bad member, so a caller must not use it after false.
bool ToMap(const Json &object, int depth, FB::VariantMap &map, std::string &error) {
    for (const auto &[name, member] : object.items()) {
        FB::variant value;
        if (!ToVariant(member, depth + 1, value, error))
            return false;
        map[name] = std::move(value);
    }
    return true;
}

bool ToVariant(const Json &json, int depth, FB::variant &out, std::string &error) {
    // The bound limits how far this function and ToMap can call each other, and so the stack a
    // line can use. A set value starts at level 1, and so does the argument object of a call,
    // whose members are then at level 2.
    if (depth > kNorvuDriverLineMaxDepth) {
        error = "nested deeper than " + std::to_string(kNorvuDriverLineMaxDepth) + " levels";
        return false;
    }
    switch (json.type()) {
    case Json::value_t::null:
        out = FB::FBNull();
        return true;
    case Json::value_t::boolean:
        out = json.get<bool>();
        return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        if (!IntegerValue(json, out)) {
            error = "number " + json.dump() + " is outside 32 bits";
            return false;
        }
        return true;
    case Json::value_t::number_float: {
        // A fraction is a page's double; its size is still bounded like an integer's.
        const double v = json.get<double>();
        // Written as a negated range so that a NaN, which fails both comparisons, would be refused
        // too. 0.5 passes, 1e10 does not, and 3.0 stays a double although it is whole.
        if (!(v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<uint32_t>::max())) {
            error = "number " + json.dump() + " is outside 32 bits";
            return false;
        }
        out = v;
        return true;
    }
    case Json::value_t::string:
        out = json.get<std::string>();
        return true;
    case Json::value_t::array: {
        FB::VariantList list;
        list.reserve(json.size());
        for (const Json &element : json) {
            FB::variant value;
            if (!ToVariant(element, depth + 1, value, error))
                return false;
            list.push_back(std::move(value));
        }
        out = std::move(list);
        return true;
    }
    case Json::value_t::object: {
        FB::VariantMap map;
        if (!ToMap(json, depth, map, error))
            return false;
        out = std::move(map);
        return true;
    }
    default: // binary values never come out of text
        error = "a value of no script type";
        return false;
    }
}

Json ToJson(const FB::variant &value, int depth);

Json MembersToJson(const FB::VariantMap &members, int depth) {
    Json object = Json::object();
    for (const auto &[name, member] : members)
        object[name] = ToJson(member, depth + 1);
    return object;
}

// Page and plug-in objects are written member by member; an object that
// holds itself ends at the depth bound as null.
Json ToJson(const FB::variant &value, int depth) {
    // Answers start at depth 0. The cut replaces just the value that lies too deep, so the rest of
    // the answer is still written.
    if (depth > kNorvuDriverLineMaxDepth)
        return nullptr;
    const FB::variant::Value &v = value.value();
    if (const auto *b = std::get_if<bool>(&v))
        return *b;
    if (const auto *i = std::get_if<int32_t>(&v))
        return *i;
    if (const auto *u = std::get_if<uint32_t>(&v))
        return *u;
    if (const auto *d = std::get_if<double>(&v))
        return *d;
    // Going through unsigned char gives 0 to 255 on each platform; where char is signed, a byte of
    // 0xFF would otherwise come out as -1.
    if (const auto *c = std::get_if<char>(&v)) // the elements of a flag array
        return static_cast<int>(static_cast<unsigned char>(*c));
    if (const auto *s = std::get_if<std::string>(&v))
        return *s;
    if (const auto *list = std::get_if<FB::VariantList>(&v)) {
        Json array = Json::array();
        for (const FB::variant &element : *list)
            array.push_back(ToJson(element, depth + 1));
        return array;
    }
    if (const auto *map = std::get_if<FB::VariantMap>(&v))
        return MembersToJson(*map, depth);
    // A null pointer fails this test and falls through to the null at the end, so it is never
    // dereferenced.
    if (const auto *object = std::get_if<FB::JSObjectPtr>(&v); object != nullptr && *object != nullptr) {
        FB::VariantMap members;
        for (const std::string &name : (*object)->GetMemberNames())
            members[name] = (*object)->GetProperty(name);
        return MembersToJson(members, depth);
    }
    if (const auto *api = std::get_if<FB::JSAPIPtr>(&v); api != nullptr && *api != nullptr) {
        FB::VariantMap members;
        for (const std::string &name : (*api)->GetMemberNames()) {
            FB::variant member;
            std::string error;
            // A name without a readable property is left out and its error dropped, so one
            // unreadable member does not cost the whole answer.
            if ((*api)->HasProperty(name) && (*api)->GetProperty(name, member, error))
                members[name] = member;
        }
        return MembersToJson(members, depth);
    }
    return nullptr; // empty, null, or a null object
}

// The indent of -1 keeps the text on one line, and newlines inside strings are escaped, so each
// message stays a single line for the reader.
std::string Dump(const Json &json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Refuses a missing member, one that is not a string, and an empty string; the type is tested
// before the reference is taken, because get_ref needs a string.
bool Name(const Json &object, const char *key, std::string &name, std::string &error) {
    const auto value = object.find(key);
    if (value == object.end() || !value->is_string() || value->get_ref<const std::string &>().empty()) {
        error = std::string("\"") + key + "\" takes a name";
        return false;
    }
    name = value->get<std::string>();
    return true;
}

bool Dimension(const Json &object, const char *key, uint32_t &out, std::string &error) {
    const auto found = object.find(key);
    // The lookup result is tested before it is read. 640 passes, while 640.0, -1 and 4294967296
    // are refused, so the narrowing below loses nothing.
    if (found == object.end() || !found->is_number_integer() || *found < 0 ||
        *found > std::numeric_limits<uint32_t>::max()) {
        error = std::string("\"") + key + "\" takes a whole number from 0 to 4294967295";
        return false;
    }
    out = found->get<uint32_t>();
    return true;
}

// The name is later handed to the plug-in as the method to invoke, so this closed list decides
// what a line can call. A new call must be added here, and in the session as well if it takes an
// argument.
bool ParseCall(const Json &object, NorvuDriverLine &line, std::string &error) {
    line.kind = NorvuDriverLineKind::Call;
    if (!Name(object, "call", line.name, error))
        return false;
    const char *member = line.name == "sendEvent" ? "event" : line.name == "sendRequest" ? "request" : nullptr;
    if (member == nullptr) {
        if (line.name == "start" || line.name == "stop" || line.name == "isStarted")
            return true;
        error = "unknown call \"" + line.name + "\"";
        return false;
    }
    const auto found = object.find(member);
    if (found == object.end() || !found->is_object()) {
        error = "\"" + line.name + "\" takes an object as \"" + member + "\"";
        return false;
    }
    return ToMap(*found, 1, line.argument, error);
}

bool ParseWindow(const Json &object, NorvuDriverLine &line, std::string &error) {
    line.kind = NorvuDriverLineKind::Window;
    std::string action;
    if (!Name(object, "window", action, error))
        return false;
    // Detaching needs no size, so any width or height on the line is ignored; attach and resize
    // require both.
    if (action == "detach") {
        line.window = NorvuDriverWindowAction::Detach;
        return true;
    }
    if (action != "attach" && action != "resize") {
        error = "unknown window action \"" + action + "\"";
        return false;
    }
    line.window = action == "attach" ? NorvuDriverWindowAction::Attach : NorvuDriverWindowAction::Resize;
    return Dimension(object, "width", line.width, error) && Dimension(object, "height", line.height, error);
}

} // namespace

bool NorvuDriverLineParse(const std::string &text, NorvuDriverLine &line, std::string &error) {
    // Starts from a fresh record so that nothing from an earlier line survives. After a false
    // return the record may be partly filled and only the error counts.
    line = NorvuDriverLine();
    // Checked here as well as in the reading loop, so the bound also holds for a caller that
    // brings its own text.
    if (text.size() > kNorvuDriverLineMaxBytes) {
        error = "line longer than " + std::to_string(kNorvuDriverLineMaxBytes) + " bytes";
        return false;
    }
    // An empty line, or further text after the first value, is discarded as well and ends in the
    // same error.
    const Json object = Json::parse(text, nullptr, false);
    if (object.is_discarded()) {
        error = "not a JSON text";
        return false;
    }
    if (!object.is_object()) {
        error = "not a JSON object";
        return false;
    }
    // Counting the keys refuses both an empty object and an ambiguous one: {"get":"a","set":"b"}
    // counts two. Members other than these four are not counted, so an unknown extra one is
    // ignored.
    int kinds = 0;
    for (const char *key : {"call", "get", "set", "window"})
        kinds += object.contains(key) ? 1 : 0;
    if (kinds != 1) {
        error = "a line holds exactly one of \"call\", \"get\", \"set\" or \"window\"";
        return false;
    }
    if (object.contains("call"))
        return ParseCall(object, line, error);
    if (object.contains("window"))
        return ParseWindow(object, line, error);
    if (object.contains("get")) {
        line.kind = NorvuDriverLineKind::Get;
        return Name(object, "get", line.name, error);
    }
    // Exactly one key is present and the other three have been ruled out, so this is a set.
    line.kind = NorvuDriverLineKind::Set;
    if (!Name(object, "set", line.name, error))
        return false;
    const auto value = object.find("value");
    // An absent value is an error, while an explicit null is a value and is passed on as a script
    // null.
    if (value == object.end()) {
        error = "\"set\" takes a \"value\"";
        return false;
    }
    return ToVariant(*value, 1, line.value, error);
}

// The inner braces make a name and value pair and the outer ones the object around it; with a
// single pair of braces the result would be a two-element array. A list of 1 and 2 gives
// {"return":[1,2]}.
std::string NorvuDriverLineReturn(const FB::variant &value) { return Dump(Json{{"return", ToJson(value, 0)}}); }

std::string NorvuDriverLineReturnRequest(const FB::variant &answered, const std::string &result) {
    return Dump(Json{{"return", ToJson(answered, 0)}, {"result", result}});
}

std::string NorvuDriverLineEvent(const FB::variant &event) { return Dump(Json{{"event", ToJson(event, 0)}}); }

std::string NorvuDriverLineError(const std::string &text) { return Dump(Json{{"error", text}}); }
