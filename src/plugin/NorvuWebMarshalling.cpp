// The lookup maps from the vocabulary tables and the conversions between
// script values and parameter records. Every write into a record and every
// read from one is checked against the record's size and the field's width.
#include "plugin/NorvuWebMarshalling.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "plugin/NorvuWeb.h"

namespace {

// Tests offset first, so size - offset cannot wrap. Comparing offset + length with size would:
// 0xFFFFFFFC + 8 is 4 in 32 bits. With size 16, offset 12 and length 8 the test is 8 <= 4, false.
bool Fits(uint32_t offset, uint32_t length, uint32_t size) { return offset <= size && length <= size - offset; }

// Returns false and leaves the record alone when the value does not fit whole.
template <typename T> bool Write(uint8_t *record, uint32_t size, uint32_t offset, T value) {
    if (!Fits(offset, sizeof value, size))
        return false;
    // Copied byte by byte, because a field's offset need not be aligned for its type.
    std::memcpy(record + offset, &value, sizeof value);
    return true;
}

// On false, value keeps what the caller put there, which is why the callers start it at 0.
template <typename T> bool Read(const uint8_t *record, uint32_t size, uint32_t offset, T &value) {
    if (!Fits(offset, sizeof value, size))
        return false;
    std::memcpy(&value, record + offset, sizeof value);
    return true;
}

// The text at offset up to its terminator, the field's width or the record's end.
std::string ReadText(const uint8_t *record, uint32_t size, uint32_t offset, uint32_t width) {
    // Also keeps the subtraction below from wrapping.
    if (offset >= size)
        return std::string();
    uint32_t limit = size - offset;
    // A width of 0 means the field has no limit of its own. With size 20, offset 12 and width 16
    // the limit is 8, the bytes that are left.
    if (width != 0 && width < limit)
        limit = width;
    const char *text = reinterpret_cast<const char *>(record + offset);
    // strnlen stops at the limit, so a text without a terminator is still read within bounds.
    return std::string(text, strnlen(text, limit));
}

// A text into a field of width bytes: at most width - 1 bytes and a terminator.
void WriteText(uint8_t *record, uint32_t size, uint32_t offset, uint32_t width, const std::string &text) {
    // The whole field has to lie in the record, not just the text, or nothing is written. The
    // width test also protects width - 1 below from wrapping.
    if (width == 0 || !Fits(offset, width, size))
        return;
    // With width 4, "abcdef" is stored as "abc" and a terminator. The cut counts bytes, so it can
    // fall inside a multi-byte character.
    const size_t length = std::min<size_t>(text.size(), width - 1);
    std::memcpy(record + offset, text.data(), length);
    record[offset + length] = 0;
}

// Does no checking: the caller must have made sure that 16 bytes lie in the record from offset on.
FB::variant Rect(const uint8_t *record, uint32_t offset) {
    int32_t x, y;
    uint32_t width, height;
    std::memcpy(&x, record + offset, 4);
    std::memcpy(&y, record + offset + 4, 4);
    std::memcpy(&width, record + offset + 8, 4);
    std::memcpy(&height, record + offset + 12, 4);
    return FB::VariantMap{{"xPos", x}, {"yPos", y}, {"width", width}, {"height", height}};
}

} // namespace

// Writes 16 upper-case digits for a 32-bit number, so 0x1A2B gives 0000000000001A2B; the buffer's
// 17th byte is for the terminator. stringToWindowId reads this form back.
std::string windowIdToString(uint32_t id) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIX32, id);
    return text;
}

// Accepts 1 to 16 hexadecimal digits in either case, without prefix or spaces, as long as the
// value fits 32 bits. On failure id is 0.
bool stringToWindowId(const std::string &text, uint32_t &id) {
    id = 0;
    if (text.empty() || text.size() > 16)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        // Each digit moves the value up four bits: "1F" goes 1, then 16 + 15 = 31. Sixteen digits
        // fill the 64 bits exactly, so no digit is lost before the range test.
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    // Judged by value and not by length: sixteen digits with enough leading zeros pass, while
    // 100000000, nine digits, is one above the largest id.
    if (value > UINT32_MAX)
        return false;
    id = static_cast<uint32_t>(value);
    return true;
}

// All maps are filled here, so handlers and changed parameters can be set as soon as the object
// exists; the setters need the rows to be there.
NorvuWebMarshalling::NorvuWebMarshalling() {
    initEventMaps();
    initEventParameterTypeMaps();
    initEventParameterEnumMaps();
    initRequestResponseMaps();
    initRequestResponseParameterTypeMaps();
    initRequestResponseParameterEnumMaps();
}

namespace {

InEventParameter_ InParameter(const NorvuVocabularyParameter &p) {
    InEventParameter_ out;
    out.offset = p.offset;
    out.type = p.type;
    // For an array, size is the width of one slot and extra the number of slots: width 64 with
    // elementSize 16 gives 16 and 4. For a single field, size is its full width.
    if (p.elementSize != 0) {
        out.size = p.elementSize;
        out.extra = p.width / p.elementSize;
    } else {
        out.size = p.width;
    }
    return out;
}

OutEventParameter_ OutParameter(const NorvuVocabularyParameter &p) {
    OutEventParameter_ out;
    out.name = p.name;
    out.type = p.type;
    // A negative offset stands as 0 in the unsigned field. Only the array conversions read it,
    // through arrayCount.
    out.countOffset = p.countOffset >= 0 ? static_cast<uint32_t>(p.countOffset) : 0;
    out.elementSize = p.elementSize;
    out.width = p.width;
    return out;
}

// Entries without a name or with type 0 get no place in the maps, so the page can neither set nor
// see them.
bool Usable(const NorvuVocabularyParameter &p) { return p.name != nullptr && p.name[0] != 0 && p.type != 0; }

} // namespace

// In-events are keyed by script name and their parameters by member name, since the page supplies
// names. Out-events are keyed by number and their parameters by offset, since the engine supplies
// a number and a record.
void NorvuWebMarshalling::initEventMaps() {
    for (const NorvuVocabularyRow &row : NorvuClientInEventVocabulary.rows) {
        if (row.scriptName == nullptr)
            continue;
        InEvent_ value{row.number, row.recordSize, {}, {}};
        for (const NorvuVocabularyParameter &p : row.parameters)
            if (Usable(p))
                value.parameters[p.name] = InParameter(p);
        inEvents_[row.scriptName] = std::move(value);
    }
    for (const NorvuVocabularyRow &row : NorvuClientOutEventVocabulary.rows) {
        if (row.scriptName == nullptr)
            continue;
        OutEvent_ value{row.scriptName, {}, {}};
        for (const NorvuVocabularyParameter &p : row.parameters)
            if (Usable(p))
                value.parameters[p.offset] = OutParameter(p);
        outEvents_[row.number] = std::move(value);
    }
}

namespace {

// The enumeration codes a direction converts: those its vocabulary has pairs for, and those it names without.
template <typename F> void ForEachEnumerationType(const NorvuVocabulary &vocabulary, F f) {
    for (const NorvuVocabularyEnumeration &e : vocabulary.enumerations)
        f(e.type);
    // These codes have no entry in the enumeration maps, so their converter is called but logs the
    // type as undefined and converts nothing.
    for (uint32_t type : vocabulary.enumerationsWithoutPairs)
        f(type);
}

// The named pairs of a vocabulary's enumerations, each with its enumeration code.
template <typename F> void ForEachNamedPair(const NorvuVocabulary &vocabulary, F f) {
    // Pairs without a name or with value -1 are left out of the maps, so a converter that meets
    // such a value treats it as invalid.
    for (const NorvuVocabularyEnumeration &e : vocabulary.enumerations)
        for (const NorvuVocabularyEnumerationPair &pair : e.pairs)
            if (pair.name != nullptr && pair.name[0] != 0 && pair.value != -1)
                f(e.type, pair);
}

} // namespace

void NorvuWebMarshalling::initEventParameterTypeMaps() {
    // The assignment replaces the whole map, so the enumeration codes have to be added after it. A
    // parameter type in neither group is logged and skipped during conversion.
    inEventTypes_ = {
        {NORVU_PARAMETER_BOOL, &NorvuWebMarshalling::processInEventParameterBool},
        {NORVU_PARAMETER_INT, &NorvuWebMarshalling::processInEventParameterInt},
        {NORVU_PARAMETER_UINT, &NorvuWebMarshalling::processInEventParameterUint},
        {NORVU_PARAMETER_UCHAR, &NorvuWebMarshalling::processInEventParameterUchar},
        {NORVU_PARAMETER_WINDOW_ID, &NorvuWebMarshalling::processInEventParameterWindowId},
        {NORVU_PARAMETER_TEXT, &NorvuWebMarshalling::processInEventParameterString},
        {NORVU_PARAMETER_TEXT_ARRAY, &NorvuWebMarshalling::processInEventParameterStringArray},
    };
    ForEachEnumerationType(NorvuClientInEventVocabulary, [this](uint32_t type) {
        inEventTypes_[type] = &NorvuWebMarshalling::processInEventParameterEnumeration;
    });
    outEventTypes_ = {
        {NORVU_PARAMETER_BOOL, &NorvuWebMarshalling::processOutParameterBool},
        {NORVU_PARAMETER_INT, &NorvuWebMarshalling::processOutParameterInt},
        {NORVU_PARAMETER_UINT, &NorvuWebMarshalling::processOutParameterUint},
        {NORVU_PARAMETER_WINDOW_ID, &NorvuWebMarshalling::processOutParameterWindowId},
        {NORVU_PARAMETER_TEXT, &NorvuWebMarshalling::processOutParameterString},
        {NORVU_PARAMETER_WINDOW_ID_ARRAY, &NorvuWebMarshalling::processOutParameterWindowIdArray},
        {NORVU_PARAMETER_TEXT_ARRAY, &NorvuWebMarshalling::processOutParameterStringArray},
        {NORVU_PARAMETER_RECT_ARRAY, &NorvuWebMarshalling::processOutEventParameterRectArray},
        {NORVU_PARAMETER_UINT_ARRAY, &NorvuWebMarshalling::processOutEventParameterUIntArray},
    };
    // The same order as above. An enumeration code equal to one in the list would take its place.
    ForEachEnumerationType(NorvuClientOutEventVocabulary, [this](uint32_t type) {
        outEventTypes_[type] = &NorvuWebMarshalling::processOutEventParameterEnumeration;
    });
}

void NorvuWebMarshalling::initEventParameterEnumMaps() {
    // The two directions need opposite maps: name to value for what the page sends, value to name
    // for what the engine reports.
    ForEachNamedPair(NorvuClientInEventVocabulary, [this](uint32_t type, const NorvuVocabularyEnumerationPair &pair) {
        inEventEnums_[type][pair.name] = pair.value;
    });
    ForEachNamedPair(NorvuClientOutEventVocabulary, [this](uint32_t type, const NorvuVocabularyEnumerationPair &pair) {
        // The cast matches the converter, which reads the field as uint32_t: a value of -2 is
        // stored and found as 4294967294. If two names share a value, the later one is reported.
        outEventEnums_[type][static_cast<uint32_t>(pair.value)] = pair.name;
    });
}

// One vocabulary row gives both a request, found by name, and a response, found by number, because
// both use the same record.
void NorvuWebMarshalling::initRequestResponseMaps() {
    for (const NorvuVocabularyRow &row : NorvuClientRequestVocabulary.rows) {
        if (row.scriptName == nullptr)
            continue;
        Request_ request{row.number, row.recordSize, {}, {}};
        Response_ response;
        for (const NorvuVocabularyParameter &p : row.parameters) {
            if (!Usable(p))
                continue;
            if (p.direction & NORVU_PARAMETER_IN)
                request.parameters[p.name] = InParameter(p);
            // The direction is a set of bits: a parameter marked both ways is put in both maps, so
            // it is read from the page and written back.
            if (p.direction & NORVU_PARAMETER_OUT)
                response.parameters[p.offset] = OutParameter(p);
        }
        requests_[row.scriptName] = std::move(request);
        // Stored even when no parameter goes out, so sendRequest finds a response row for each
        // request that came from the vocabulary.
        responses_[row.number] = std::move(response);
    }
}

void NorvuWebMarshalling::initRequestResponseParameterTypeMaps() {
    // Requests share the converters of the in-events where the field has the same form;
    // enumerations need their own because they search requestEnums_.
    requestTypes_ = {
        {NORVU_PARAMETER_BOOL, &NorvuWebMarshalling::processInEventParameterBool},
        {NORVU_PARAMETER_INT, &NorvuWebMarshalling::processInEventParameterInt},
        {NORVU_PARAMETER_UINT, &NorvuWebMarshalling::processInEventParameterUint},
        {NORVU_PARAMETER_TEXT, &NorvuWebMarshalling::processInEventParameterString},
        {NORVU_PARAMETER_TEXT_ARRAY, &NorvuWebMarshalling::processInEventParameterStringArray},
        {NORVU_PARAMETER_TEXT_ARRAY_FROM_SLOT_1, &NorvuWebMarshalling::processRequestParameterStringArrayBase1},
    };
    ForEachEnumerationType(NorvuClientRequestVocabulary, [this](uint32_t type) {
        requestTypes_[type] = &NorvuWebMarshalling::processRequestParameterEnumeration;
    });
    // The plain converters are shared with the out-events. Sizes are read as 32-bit unsigned
    // numbers.
    responseTypes_ = {
        {NORVU_PARAMETER_BOOL, &NorvuWebMarshalling::processOutParameterBool},
        {NORVU_PARAMETER_INT, &NorvuWebMarshalling::processOutParameterInt},
        {NORVU_PARAMETER_UINT, &NorvuWebMarshalling::processOutParameterUint},
        {NORVU_PARAMETER_SIZE, &NorvuWebMarshalling::processOutParameterUint},
        {NORVU_PARAMETER_TEXT, &NorvuWebMarshalling::processOutParameterString},
        {NORVU_PARAMETER_WINDOW_ID_ARRAY, &NorvuWebMarshalling::processOutParameterWindowIdArray},
        {NORVU_PARAMETER_TEXT_ARRAY, &NorvuWebMarshalling::processOutParameterStringArray},
        {NORVU_PARAMETER_TEXT_ARRAY_FROM_SLOT_1, &NorvuWebMarshalling::processResponseParameterStringArrayBase1},
        {NORVU_PARAMETER_RECT, &NorvuWebMarshalling::processResponseParameterNorvuRect},
        {NORVU_PARAMETER_BOOL_ARRAY, &NorvuWebMarshalling::processResponseParameterBoolArray},
    };
    ForEachEnumerationType(NorvuClientRequestVocabulary, [this](uint32_t type) {
        responseTypes_[type] = &NorvuWebMarshalling::processResponseParameterEnumeration;
    });
}

void NorvuWebMarshalling::initRequestResponseParameterEnumMaps() {
    // One pass fills both directions, since request and response enumerations come from the same
    // vocabulary.
    ForEachNamedPair(NorvuClientRequestVocabulary, [this](uint32_t type, const NorvuVocabularyEnumerationPair &pair) {
        requestEnums_[type][pair.name] = pair.value;
        responseEnums_[type][static_cast<uint32_t>(pair.value)] = pair.name;
    });
}

// The pointer leads into the marshaller's own map and is null for an unknown name. The marshaller
// keeps ownership, so the pointer must not outlive it.
const InEvent_ *NorvuWebMarshalling::findInEvent(const std::string &name) const {
    auto it = inEvents_.find(name);
    return it != inEvents_.end() ? &it->second : nullptr;
}
const Request_ *NorvuWebMarshalling::findRequest(const std::string &name) const {
    auto it = requests_.find(name);
    return it != requests_.end() ? &it->second : nullptr;
}
const OutEvent_ *NorvuWebMarshalling::findOutEvent(uint32_t number) const {
    auto it = outEvents_.find(number);
    return it != outEvents_.end() ? &it->second : nullptr;
}
const Response_ *NorvuWebMarshalling::findResponse(uint32_t number) const {
    auto it = responses_.find(number);
    return it != responses_.end() ? &it->second : nullptr;
}
// An unknown name is ignored and no row is created for it. A second call for the same row replaces
// the handler.
void NorvuWebMarshalling::setInEventHandler(const std::string &name, InEventHandler handler) {
    if (auto it = inEvents_.find(name); it != inEvents_.end())
        it->second.handler = std::move(handler);
}
void NorvuWebMarshalling::setRequestHandler(const std::string &name, RequestHandler handler) {
    if (auto it = requests_.find(name); it != requests_.end())
        it->second.handler = std::move(handler);
}
// Changes the type alone; offset and size stay, so the new type must fit the field that the
// vocabulary describes.
void NorvuWebMarshalling::setRequestParameterType(const std::string &name, const std::string &parameter,
                                                  ParameterType_ type) {
    if (auto it = requests_.find(name); it != requests_.end())
        if (auto p = it->second.parameters.find(parameter); p != it->second.parameters.end())
            p->second.type = type;
}
void NorvuWebMarshalling::setOutEventHandler(uint32_t number, OutEventHandler handler) {
    if (auto it = outEvents_.find(number); it != outEvents_.end())
        it->second.handler = std::move(handler);
}
// Replaces the row's whole parameter set, not just the entries given; an empty span leaves it with
// none. Name and handler stay.
void NorvuWebMarshalling::setOutEventParameters(uint32_t number,
                                                std::span<const NorvuVocabularyParameter> parameters) {
    auto it = outEvents_.find(number);
    if (it == outEvents_.end())
        return;
    it->second.parameters.clear();
    for (const NorvuVocabularyParameter &p : parameters)
        if (Usable(p))
            it->second.parameters[p.offset] = OutParameter(p);
}
void NorvuWebMarshalling::setResponseHandler(uint32_t number, ResponseHandler handler) {
    if (auto it = responses_.find(number); it != responses_.end())
        it->second.handler = std::move(handler);
}

// ---------------------------------------------------------------------------
// Script values into records
// ---------------------------------------------------------------------------

bool NorvuWebMarshalling::processInEvent(const InEvent_ &row, const FB::VariantMap &event,
                                         InEventDescriptor &descriptor) const {
    // Only a fresh descriptor gets the row's number and record. One filled already keeps both, so
    // a second row can add its fields to it.
    if (descriptor.param == nullptr && descriptor.paramSize == 0) {
        descriptor.inEvent = row.inEvent;
        descriptor.paramSize = row.paramSize;
        // make_unique sets the bytes to zero, so a field the page leaves out reaches the engine as
        // 0.
        if (row.paramSize != 0)
            descriptor.param = std::make_unique<uint8_t[]>(row.paramSize);
    }
    // A row without a record skips the conversion, but its handler below still runs.
    if (row.paramSize != 0 && descriptor.param != nullptr) {
        for (const auto &[name, parameter] : row.parameters) {
            // The loop goes by the row's parameters and not the page's members, so a member the
            // row does not know is passed over in silence.
            auto member = event.find(name);
            if (member == event.end())
                continue;
            NORVU_WEB_LOG(4, "NorvuWebAPI::processInEvent(): found parameter %s", name.c_str());
            auto processor = inEventTypes_.find(parameter.type);
            if (processor == inEventTypes_.end()) {
                NORVU_WEB_LOG(1, "NorvuWebAPI::processInEventParameter(): undefined type of parameter!");
                // One unknown type costs that field alone; the others are still converted.
                continue;
            }
            (this->*processor->second)(parameter, member->second, descriptor.param.get(), descriptor.paramSize);
        }
    }
    // The handler runs last and can change the filled record. Its result tells the caller whether
    // to send; without a handler the event is sent.
    return row.handler ? row.handler(event, descriptor) : true;
}

bool NorvuWebMarshalling::processRequest(const Request_ &row, const FB::JSObjectPtr &request,
                                         RequestResponseDescriptor &descriptor) const {
    // The same rule as in processInEvent, with the request number tested too. The sub-row handlers
    // depend on it: their nested call must not replace the first row's number.
    if (descriptor.param == nullptr && descriptor.paramSize == 0 && descriptor.request == 0) {
        descriptor.request = row.request;
        descriptor.paramSize = row.paramSize;
        if (row.paramSize != 0)
            descriptor.param = std::make_unique<uint8_t[]>(row.paramSize);
    }
    if (row.paramSize != 0 && descriptor.param != nullptr && request != nullptr) {
        for (const auto &[name, parameter] : row.parameters) {
            if (!request->HasProperty(name))
                continue;
            const FB::variant value = request->GetProperty(name);
            NORVU_WEB_LOG(4, "NorvuWebAPI::processRequest(): found parameter %s", name.c_str());
            // A member set to null counts as left out, so its field keeps what it held, 0 in a
            // fresh record.
            if (value.is_null())
                continue;
            auto processor = requestTypes_.find(parameter.type);
            if (processor == requestTypes_.end()) {
                NORVU_WEB_LOG(1, "NorvuWebAPI::processRequestParameter(): undefined type of parameter!");
                continue;
            }
            (this->*processor->second)(parameter, value, descriptor.param.get(), descriptor.paramSize);
        }
    }
    // False tells sendRequest not to call the engine. This also runs for a null request, so a
    // handler has to test for that.
    return row.handler ? row.handler(request, descriptor) : true;
}

void NorvuWebMarshalling::processInEventParameterBool(const InEventParameter_ &p, const FB::variant &value,
                                                      uint8_t *record, uint32_t size) const {
    // A bool takes one byte in the record, stored as exactly 0 or 1.
    Write<uint8_t>(record, size, p.offset, value.convert_cast<bool>() ? 1 : 0);
}

void NorvuWebMarshalling::processInEventParameterUchar(const InEventParameter_ &p, const FB::variant &value,
                                                       uint8_t *record, uint32_t size) const {
    Write<uint8_t>(record, size, p.offset, value.convert_cast<uint8_t>());
}

void NorvuWebMarshalling::processInEventParameterInt(const InEventParameter_ &p, const FB::variant &value,
                                                     uint8_t *record, uint32_t size) const {
    Write<int32_t>(record, size, p.offset, value.convert_cast<int32_t>());
}

void NorvuWebMarshalling::processInEventParameterUint(const InEventParameter_ &p, const FB::variant &value,
                                                      uint8_t *record, uint32_t size) const {
    Write<uint32_t>(record, size, p.offset, value.convert_cast<uint32_t>());
}

void NorvuWebMarshalling::processInEventParameterWindowId(const InEventParameter_ &p, const FB::variant &value,
                                                          uint8_t *record, uint32_t size) const {
    uint32_t id = 0;
    // stringToWindowId sets id to 0 on failure, so a bad text overwrites the field with 0 and does
    // not stop the event.
    if (!stringToWindowId(value.convert_cast<std::string>(), id))
        NORVU_WEB_LOG(2, "NorvuWebAPI::processInEventParameterWindowId(): not a window id of up to 8 significant "
                         "hexadecimal digits, 0 sent");
    Write<uint32_t>(record, size, p.offset, id);
}

void NorvuWebMarshalling::processInEventParameterString(const InEventParameter_ &p, const FB::variant &value,
                                                        uint8_t *record, uint32_t size) const {
    const std::string text = value.convert_cast<std::string>();
    WriteText(record, size, p.offset, p.size, text);
    // A field of one byte has room for the terminator alone, so whatever the page gave ends up
    // empty there.
    if (text.empty() || p.size <= 1)
        NORVU_WEB_LOG(4, "NorvuWebAPI::processInEventParameterString(): string value empty.");
}

void NorvuWebMarshalling::processInEventParameterStringArray(const InEventParameter_ &p, const FB::variant &value,
                                                             uint8_t *record, uint32_t size) const {
    processStringArrayBaseN(p, value, record, size, 0);
}

void NorvuWebMarshalling::processRequestParameterStringArrayBase1(const InEventParameter_ &p, const FB::variant &value,
                                                                  uint8_t *record, uint32_t size) const {
    processStringArrayBaseN(p, value, record, size, 1);
}

// Serves both array forms: first is the slot that gets the page's element 0. No count is written
// here, and slots beyond the list keep what they held.
void NorvuWebMarshalling::processStringArrayBaseN(const InEventParameter_ &p, const FB::variant &value, uint8_t *record,
                                                  uint32_t size, uint32_t first) const {
    // Only the elements the field holds are converted; a longer array loses its tail.
    const auto *list = std::get_if<FB::VariantList>(&value.value());
    // Anything but a list throws, which ends the whole conversion and not just this field.
    if (list == nullptr)
        throw FB::bad_variant_cast("Cannot convert to array");
    // Keeps the unsigned subtraction below from wrapping when the field has no slot left after
    // first.
    if (p.extra <= first)
        return;
    // With 4 slots and first = 1, at most 3 elements are stored.
    const size_t n = std::min<size_t>(list->size(), p.extra - first);
    for (size_t i = 0; i < n; ++i) {
        const std::string text = (*list)[i].convert_cast<std::string>();
        // Worked out in 64 bits so that a large index cannot wrap back into the record. With
        // offset 8, slots of 16 bytes and first = 1, element 0 goes to 24.
        const uint64_t offset = p.offset + (first + i) * static_cast<uint64_t>(p.size);
        if (offset > UINT32_MAX)
            return;
        WriteText(record, size, static_cast<uint32_t>(offset), p.size, text);
        NORVU_WEB_LOG(4, "NorvuWebAPI::processInEventParameterStringArray(): stored value %s", text.c_str());
        if (text.empty())
            NORVU_WEB_LOG(4, "NorvuWebAPI::processInEventParameterStringArray(): string value empty.");
    }
}

void NorvuWebMarshalling::processInEventParameterEnumeration(const InEventParameter_ &p, const FB::variant &value,
                                                             uint8_t *record, uint32_t size) const {
    storeEnumeration(inEventEnums_, "processInEventParameterEnumeration", p, value, record, size);
}

void NorvuWebMarshalling::processRequestParameterEnumeration(const InEventParameter_ &p, const FB::variant &value,
                                                             uint8_t *record, uint32_t size) const {
    storeEnumeration(requestEnums_, "processRequestParameterEnumeration", p, value, record, size);
}

// Shared by in-events and requests, which differ in the map searched and the name logged.
void NorvuWebMarshalling::storeEnumeration(const std::map<uint32_t, std::map<std::string, int32_t>> &maps,
                                           const char *who, const InEventParameter_ &p, const FB::variant &value,
                                           uint8_t *record, uint32_t size) const {
    auto map = maps.find(p.type);
    if (map == maps.end()) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::%s(): undefined type of enumerated parameter!", who);
        return;
    }
    // The name must match exactly, case included. An unknown one is logged and the field left as
    // it was, so the event or request still goes out, with 0 there in a fresh record.
    auto entry = map->second.find(value.convert_cast<std::string>());
    if (entry == map->second.end()) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::%s(): enumeration value invalid!", who);
        return;
    }
    Write<int32_t>(record, size, p.offset, entry->second);
}

// ---------------------------------------------------------------------------
// Records into script values
// ---------------------------------------------------------------------------

void NorvuWebMarshalling::processOutEvent(const OutEvent_ &row, const OutEventDescriptor &descriptor,
                                          FB::VariantMap &event) const {
    // Set before the parameters and the handler, so either can replace it. The handler comes last
    // and sees the converted members.
    event["type"] = row.name;
    for (const auto &[offset, parameter] : row.parameters)
        processOutEventParameter(parameter, descriptor, offset, event);
    if (row.handler)
        row.handler(descriptor, event);
}

void NorvuWebMarshalling::processOutEventParameter(const OutEventParameter_ &parameter,
                                                   const OutEventDescriptor &descriptor, uint32_t offset,
                                                   FB::VariantMap &event) const {
    auto processor = outEventTypes_.find(parameter.type);
    if (processor == outEventTypes_.end()) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::processOutEventParameter(): undefined type of parameter!");
        return;
    }
    // A converter clears ok when the record does not hold the field or the value has no name. The
    // member is then left out, so the page is not given a made-up value.
    bool ok = true;
    FB::variant value = (this->*processor->second)(parameter, descriptor.param, descriptor.paramSize, offset, ok);
    if (ok)
        event[parameter.name] = std::move(value);
}

void NorvuWebMarshalling::processResponse(const Response_ &row, const RequestResponseDescriptor &descriptor,
                                          const FB::JSObjectPtr &request) const {
    // Without a script object there is nowhere to put the answer, and the handler is skipped as
    // well.
    if (request == nullptr)
        return;
    for (const auto &[offset, parameter] : row.parameters) {
        NORVU_WEB_LOG(4, "NorvuWebAPI::processResponse(): processing parameter %s", parameter.name.c_str());
        auto processor = responseTypes_.find(parameter.type);
        if (processor == responseTypes_.end()) {
            NORVU_WEB_LOG(1, "NorvuWebAPI::processResponseParameter(): undefined type of parameter!");
            continue;
        }
        bool ok = true;
        FB::variant value =
            (this->*processor->second)(parameter, descriptor.param.get(), descriptor.paramSize, offset, ok);
        // The answer goes into the page's own request object. A field that cannot be read leaves
        // the property as the page set it.
        if (ok)
            request->SetProperty(parameter.name, value);
    }
    // Runs after the table's parameters, so a handler can overwrite a property that they set.
    if (row.handler)
        row.handler(descriptor, request);
}

FB::variant NorvuWebMarshalling::processOutParameterBool(const OutEventParameter_ &, const uint8_t *record,
                                                         uint32_t size, uint32_t offset, bool &ok) const {
    uint8_t v = 0;
    ok = Read(record, size, offset, v);
    // Any non-zero byte counts as true. For a short record v stays 0 and ok tells the caller to
    // ignore the result.
    return v != 0;
}

FB::variant NorvuWebMarshalling::processOutParameterInt(const OutEventParameter_ &, const uint8_t *record,
                                                        uint32_t size, uint32_t offset, bool &ok) const {
    int32_t v = 0;
    ok = Read(record, size, offset, v);
    return v;
}

FB::variant NorvuWebMarshalling::processOutParameterUint(const OutEventParameter_ &, const uint8_t *record,
                                                         uint32_t size, uint32_t offset, bool &ok) const {
    uint32_t v = 0;
    ok = Read(record, size, offset, v);
    return v;
}

FB::variant NorvuWebMarshalling::processOutParameterWindowId(const OutEventParameter_ &, const uint8_t *record,
                                                             uint32_t size, uint32_t offset, bool &ok) const {
    uint32_t v = 0;
    ok = Read(record, size, offset, v);
    // The page gets the id as text with 16 digits, the form that the in-event converter accepts
    // back.
    return windowIdToString(v);
}

FB::variant NorvuWebMarshalling::processOutParameterString(const OutEventParameter_ &p, const uint8_t *record,
                                                           uint32_t size, uint32_t offset, bool &ok) const {
    // It is enough that the field starts inside the record: a text cut off by the record's end is
    // returned as far as it goes.
    ok = offset < size;
    return ReadText(record, size, offset, p.width);
}

// Gives a number of elements that can be read without leaving the field or the record, whatever
// count the record claims. The callers rely on it and check no further.
uint32_t NorvuWebMarshalling::arrayCount(const OutEventParameter_ &p, const uint8_t *record, uint32_t size,
                                         uint32_t offset, uint32_t elementSize, uint32_t first, bool &ok) const {
    uint32_t count = 0;
    // The count's offset is measured from the start of the record, not of the array. If it cannot
    // be read, ok is false and the member is dropped.
    ok = Read(record, size, p.countOffset, count);
    if (!ok || elementSize == 0)
        return 0;
    // With width 64, slots of 16, offset 8 and size 60, the field has 4 slots and the record holds
    // (60 - 8) / 16 = 3, so 3 is the limit.
    uint32_t capacity = p.width / elementSize;
    if (p.width == 0 || offset >= size)
        capacity = 0;
    else
        capacity = std::min(capacity, (size - offset) / elementSize);
    // Slots before first are not usable: the 3 above become 2 for a slot-1 array, and a claimed
    // count of 5 is logged and cut to 2.
    capacity = capacity > first ? capacity - first : 0;
    if (count > capacity) {
        NORVU_WEB_LOG(2, "NorvuWebAPI::processOutEventParameter(): %s counts %u elements, the record holds %u",
                      p.name.c_str(), count, capacity);
        count = capacity;
    }
    return count;
}

FB::variant NorvuWebMarshalling::processOutParameterWindowIdArray(const OutEventParameter_ &p, const uint8_t *record,
                                                                  uint32_t size, uint32_t offset, bool &ok) const {
    FB::VariantList list;
    // When the count cannot be read this is 0, so the loop does not touch the record.
    const uint32_t count = arrayCount(p, record, size, offset, 4, 0, ok);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id;
        std::memcpy(&id, record + offset + 4 * i, 4);
        list.emplace_back(windowIdToString(id));
    }
    return list;
}

FB::variant NorvuWebMarshalling::processOutParameterStringArray(const OutEventParameter_ &p, const uint8_t *record,
                                                                uint32_t size, uint32_t offset, bool &ok) const {
    return stringArrayBaseN(p, record, size, offset, ok, 0);
}

FB::variant NorvuWebMarshalling::processResponseParameterStringArrayBase1(const OutEventParameter_ &p,
                                                                          const uint8_t *record, uint32_t size,
                                                                          uint32_t offset, bool &ok) const {
    return stringArrayBaseN(p, record, size, offset, ok, 1);
}

FB::variant NorvuWebMarshalling::stringArrayBaseN(const OutEventParameter_ &p, const uint8_t *record, uint32_t size,
                                                  uint32_t offset, bool &ok, uint32_t first) const {
    FB::VariantList list;
    // Without a slot width the slots cannot be found, so the member is left out instead of being
    // shown as an empty list.
    if (p.elementSize == 0) {
        ok = false;
        return list;
    }
    // Slot 0 of a slot-1 array is not read: the count names the last slot used.
    const uint32_t count = arrayCount(p, record, size, offset, p.elementSize, first, ok);
    // With offset 8, slots of 16 and first = 1, the texts are read at 24, 40 and so on. Each read
    // is limited to its slot, so a text without a terminator does not run into the next.
    for (uint32_t i = 0; i < count; ++i)
        list.emplace_back(ReadText(record, size, offset + (first + i) * p.elementSize, p.elementSize));
    return list;
}

FB::variant NorvuWebMarshalling::processResponseParameterNorvuRect(const OutEventParameter_ &, const uint8_t *record,
                                                                   uint32_t size, uint32_t offset, bool &ok) const {
    // Rect does no checks itself, so its 16 bytes, four fields of 4, are tested here.
    ok = Fits(offset, 16, size);
    return ok ? Rect(record, offset) : FB::variant();
}

FB::variant NorvuWebMarshalling::processResponseParameterBoolArray(const OutEventParameter_ &p, const uint8_t *record,
                                                                   uint32_t size, uint32_t offset, bool &ok) const {
    FB::VariantList list;
    // One byte per element, so the limit is the field's width or what is left of the record,
    // whichever is less.
    const uint32_t count = arrayCount(p, record, size, offset, 1, 0, ok);
    for (uint32_t i = 0; i < count; ++i)
        list.emplace_back(static_cast<char>(record[offset + i]));
    return list;
}

FB::variant NorvuWebMarshalling::processOutEventParameterRectArray(const OutEventParameter_ &p, const uint8_t *record,
                                                                   uint32_t size, uint32_t offset, bool &ok) const {
    FB::VariantList list;
    // Counting in steps of 16 bytes makes sure that Rect, which does not check, finds each
    // rectangle complete.
    const uint32_t count = arrayCount(p, record, size, offset, 16, 0, ok);
    for (uint32_t i = 0; i < count; ++i)
        list.push_back(Rect(record, offset + 16 * i));
    return list;
}

FB::variant NorvuWebMarshalling::processOutEventParameterUIntArray(const OutEventParameter_ &p, const uint8_t *record,
                                                                   uint32_t size, uint32_t offset, bool &ok) const {
    FB::VariantList list;
    const uint32_t count = arrayCount(p, record, size, offset, 4, 0, ok);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v;
        // Copied because the array may start at an offset that is not aligned for uint32_t.
        std::memcpy(&v, record + offset + 4 * i, 4);
        list.emplace_back(v);
    }
    return list;
}

FB::variant NorvuWebMarshalling::processOutEventParameterEnumeration(const OutEventParameter_ &p, const uint8_t *record,
                                                                     uint32_t size, uint32_t offset, bool &ok) const {
    // Starts as false, so the early returns below all leave the member out; only a value with a
    // name sets it to true.
    ok = false;
    auto map = outEventEnums_.find(p.type);
    if (map == outEventEnums_.end()) {
        NORVU_WEB_LOG(1,
                      "NorvuWebAPI::processOutEventParameterEnumeration(): undefined type %u of enumerated parameter!",
                      p.type);
        return {};
    }
    uint32_t v = 0;
    if (!Read(record, size, offset, v))
        return {};
    // A number the vocabulary does not name is logged and the member dropped, so the page sees
    // known names or nothing.
    auto entry = map->second.find(v);
    if (entry == map->second.end()) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::processOutEventParameterEnumeration(): enumeration value of %u invalid!", v);
        return {};
    }
    ok = true;
    return entry->second;
}

FB::variant NorvuWebMarshalling::processResponseParameterEnumeration(const OutEventParameter_ &p, const uint8_t *record,
                                                                     uint32_t size, uint32_t offset, bool &ok) const {
    // The same steps as for out-events, but searched in responseEnums_: the codes belong to a
    // different vocabulary, so the maps are kept apart.
    ok = false;
    auto map = responseEnums_.find(p.type);
    if (map == responseEnums_.end()) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::processResponseParameterEnumeration(): undefined type of enumerated parameter!");
        return {};
    }
    uint32_t v = 0;
    if (!Read(record, size, offset, v))
        return {};
    auto entry = map->second.find(v);
    // The property on the request object stays as the page left it, since processResponse sets
    // nothing while ok is false.
    if (entry == map->second.end()) {
        NORVU_WEB_LOG(1, "NorvuWebAPI::processResponseParameterEnumeration(): enumeration value invalid!");
        return {};
    }
    ok = true;
    return entry->second;
}
