// Between the page's script objects and the engine's fixed-size parameter
// records: the working records of one call, the row types, and the twelve
// lookup maps built once from the vocabulary tables of the client API. Page
// values are converted by the kit's rules (a value that cannot be converted
// throws FB::bad_variant_cast, reported to the calling script) and written
// only inside their field; records from the engine are read only inside the
// record and the field, array counts cut to the field's capacity.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "app/NorvuClientVocabulary.h"
#include "plugin/FbJSAPI.h"
#include "plugin/NorvuWeb.h"

using ParameterType_ = uint32_t;

// An owned record, null until the first conversion step allocates it.
struct InEventDescriptor : EventDescriptor {
    std::unique_ptr<uint8_t[]> param;
    uint32_t paramSize = 0;
    uint32_t inEvent = 0;
};

// The engine's record, valid only during the out-event callback.
struct OutEventDescriptor : EventDescriptor {
    OutEventDescriptor(const void *p, uint32_t size) : param(static_cast<const uint8_t *>(p)), paramSize(size) {
        if (param == nullptr)
            paramSize = 0;
    }
    const uint8_t *param;
    uint32_t paramSize;
};

// The same record carries the request to the engine and its answer back.
struct RequestResponseDescriptor {
    uint32_t request = 0;
    std::unique_ptr<uint8_t[]> param;
    uint32_t paramSize = 0;
};

// size: width of a text, or of one element of a text array (else the field's width); extra: elements of an array.
struct InEventParameter_ {
    uint32_t offset = 0;
    ParameterType_ type = 0;
    uint32_t size = 0;
    uint32_t extra = 0;
};
using RequestParameter_ = InEventParameter_;

// width: the bytes the field covers (all elements of an array), the bound of every read.
struct OutEventParameter_ {
    std::string name;
    ParameterType_ type = 0;
    uint32_t countOffset = 0;
    uint32_t elementSize = 0;
    uint32_t width = 0;
};
using ResponseParameter_ = OutEventParameter_;

using InEventHandler = std::function<bool(const FB::VariantMap &, InEventDescriptor &)>;
using RequestHandler = std::function<bool(const FB::JSObjectPtr &, RequestResponseDescriptor &)>;
using OutEventHandler = std::function<void(const OutEventDescriptor &, FB::VariantMap &)>;
using ResponseHandler = std::function<void(const RequestResponseDescriptor &, const FB::JSObjectPtr &)>;

struct InEvent_ {
    uint32_t inEvent = 0;
    uint32_t paramSize = 0;
    std::map<std::string, InEventParameter_> parameters;
    InEventHandler handler;
};
struct Request_ {
    uint32_t request = 0;
    uint32_t paramSize = 0;
    std::map<std::string, RequestParameter_> parameters;
    RequestHandler handler;
};
struct OutEvent_ {
    std::string name;
    std::map<uint32_t, OutEventParameter_> parameters;
    OutEventHandler handler;
};
struct Response_ {
    std::map<uint32_t, ResponseParameter_> parameters;
    ResponseHandler handler;
};

// The maps and the conversions. Built once; only the handlers are set after
// construction (by the owner, before any call); read-only afterwards.
class NorvuWebMarshalling {
public:
    NorvuWebMarshalling();

    const InEvent_ *findInEvent(const std::string &name) const;
    const Request_ *findRequest(const std::string &name) const;
    const OutEvent_ *findOutEvent(uint32_t number) const;
    const Response_ *findResponse(uint32_t number) const;
    void setInEventHandler(const std::string &name, InEventHandler handler);
    void setRequestHandler(const std::string &name, RequestHandler handler);
    // A row handler that takes a field as another type than the table's.
    void setRequestParameterType(const std::string &name, const std::string &parameter, ParameterType_ type);
    void setOutEventHandler(uint32_t number, OutEventHandler handler);
    // A platform's own parameters of an out-event row, in place of the table's.
    void setOutEventParameters(uint32_t number, std::span<const NorvuVocabularyParameter> parameters);
    void setResponseHandler(uint32_t number, ResponseHandler handler);

    bool processInEvent(const InEvent_ &row, const FB::VariantMap &event, InEventDescriptor &descriptor) const;
    bool processRequest(const Request_ &row, const FB::JSObjectPtr &request, RequestResponseDescriptor &d) const;
    void processOutEvent(const OutEvent_ &row, const OutEventDescriptor &descriptor, FB::VariantMap &event) const;
    void processResponse(const Response_ &row, const RequestResponseDescriptor &d,
                         const FB::JSObjectPtr &request) const;

    // One out-event member from the record (also for members a row handler makes itself).
    void processOutEventParameter(const OutEventParameter_ &parameter, const OutEventDescriptor &descriptor,
                                  uint32_t offset, FB::VariantMap &event) const;

private:
    using InEventProcessor = void (NorvuWebMarshalling::*)(const InEventParameter_ &, const FB::variant &, uint8_t *,
                                                           uint32_t) const;
    using OutProcessor = FB::variant (NorvuWebMarshalling::*)(const OutEventParameter_ &, const uint8_t *, uint32_t,
                                                              uint32_t, bool &) const;

    void initEventMaps();
    void initEventParameterTypeMaps();
    void initEventParameterEnumMaps();
    void initRequestResponseMaps();
    void initRequestResponseParameterTypeMaps();
    void initRequestResponseParameterEnumMaps();

    void processInEventParameterBool(const InEventParameter_ &, const FB::variant &, uint8_t *, uint32_t) const;
    void processInEventParameterUchar(const InEventParameter_ &, const FB::variant &, uint8_t *, uint32_t) const;
    void processInEventParameterInt(const InEventParameter_ &, const FB::variant &, uint8_t *, uint32_t) const;
    void processInEventParameterUint(const InEventParameter_ &, const FB::variant &, uint8_t *, uint32_t) const;
    void processInEventParameterWindowId(const InEventParameter_ &, const FB::variant &, uint8_t *, uint32_t) const;
    void processInEventParameterString(const InEventParameter_ &, const FB::variant &, uint8_t *, uint32_t) const;
    void processInEventParameterStringArray(const InEventParameter_ &, const FB::variant &, uint8_t *, uint32_t) const;
    void processRequestParameterStringArrayBase1(const InEventParameter_ &, const FB::variant &, uint8_t *,
                                                 uint32_t) const;
    void processStringArrayBaseN(const InEventParameter_ &, const FB::variant &, uint8_t *, uint32_t,
                                 uint32_t first) const;
    void processInEventParameterEnumeration(const InEventParameter_ &, const FB::variant &, uint8_t *, uint32_t) const;
    void processRequestParameterEnumeration(const InEventParameter_ &, const FB::variant &, uint8_t *, uint32_t) const;
    void storeEnumeration(const std::map<uint32_t, std::map<std::string, int32_t>> &maps, const char *who,
                          const InEventParameter_ &, const FB::variant &, uint8_t *, uint32_t) const;

    FB::variant processOutParameterBool(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t, bool &) const;
    FB::variant processOutParameterInt(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t, bool &) const;
    FB::variant processOutParameterUint(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t, bool &) const;
    FB::variant processOutParameterWindowId(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t,
                                            bool &) const;
    FB::variant processOutParameterString(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t,
                                          bool &) const;
    FB::variant processOutParameterWindowIdArray(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t,
                                                 bool &) const;
    FB::variant processOutParameterStringArray(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t,
                                               bool &) const;
    FB::variant processResponseParameterStringArrayBase1(const OutEventParameter_ &, const uint8_t *, uint32_t,
                                                         uint32_t, bool &) const;
    FB::variant stringArrayBaseN(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t, bool &,
                                 uint32_t first) const;
    FB::variant processResponseParameterNorvuRect(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t,
                                                  bool &) const;
    FB::variant processResponseParameterBoolArray(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t,
                                                  bool &) const;
    FB::variant processOutEventParameterRectArray(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t,
                                                  bool &) const;
    FB::variant processOutEventParameterUIntArray(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t,
                                                  bool &) const;
    FB::variant processOutEventParameterEnumeration(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t,
                                                    bool &) const;
    FB::variant processResponseParameterEnumeration(const OutEventParameter_ &, const uint8_t *, uint32_t, uint32_t,
                                                    bool &) const;
    // The element count of an array at the parameter's countOffset, cut to what the field and the record hold.
    uint32_t arrayCount(const OutEventParameter_ &, const uint8_t *, uint32_t size, uint32_t offset,
                        uint32_t elementSize, uint32_t first, bool &ok) const;

    std::map<std::string, InEvent_> inEvents_;
    std::map<uint32_t, OutEvent_> outEvents_;
    std::map<ParameterType_, InEventProcessor> inEventTypes_;
    std::map<ParameterType_, OutProcessor> outEventTypes_;
    std::map<uint32_t, std::map<std::string, int32_t>> inEventEnums_;
    std::map<uint32_t, std::map<uint32_t, std::string>> outEventEnums_;
    std::map<std::string, Request_> requests_;
    std::map<uint32_t, Response_> responses_;
    std::map<ParameterType_, InEventProcessor> requestTypes_;
    std::map<ParameterType_, OutProcessor> responseTypes_;
    std::map<uint32_t, std::map<std::string, int32_t>> requestEnums_;
    std::map<uint32_t, std::map<uint32_t, std::string>> responseEnums_;
};

// A window id as 16 upper-case hex digits, and back (false: not a hex number of at most 32 bits).
std::string windowIdToString(uint32_t id);
bool stringToWindowId(const std::string &text, uint32_t &id);
