// Out-event and answer records as the engine hands them to the plug-in: a row
// chosen by the input, then any bytes of any length as its record, converted
// to the page's members. Every read must stay inside the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ZetFuzzPluginEngine.h"
#include "plugin/NorvuWebMarshalling.h"
#include "support/NorvuPlainPageObject.h"

namespace {

uint32_t Word(const uint8_t *data) {
    uint32_t v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const NorvuWebMarshalling maps;
    if (size < 5 || size - 5 > UINT32_MAX)
        return 0;
    const bool answer = data[0] & 1;
    const NorvuVocabulary &vocabulary = answer ? NorvuClientRequestVocabulary : NorvuClientOutEventVocabulary;
    const uint32_t pick = Word(data + 1);
    // Mostly a row of the table, sometimes a number as it comes.
    const uint32_t number = (data[0] & 2) ? pick : vocabulary.rows[pick % vocabulary.rows.size()].number;
    const uint32_t length = static_cast<uint32_t>(size - 5);
    // A copy of exactly the record's length, so that a read past its end is caught.
    std::unique_ptr<uint8_t[]> record(length != 0 ? new uint8_t[length] : nullptr);
    if (length != 0)
        std::memcpy(record.get(), data + 5, length);

    if (answer) {
        const Response_ *row = maps.findResponse(number);
        if (row == nullptr)
            return 0;
        RequestResponseDescriptor descriptor;
        descriptor.request = number;
        descriptor.param = std::move(record);
        descriptor.paramSize = length;
        auto sink = std::make_shared<NorvuPlainPageObject>();
        maps.processResponse(*row, descriptor, sink);
    } else {
        const OutEvent_ *row = maps.findOutEvent(number);
        if (row == nullptr)
            return 0;
        FB::VariantMap members;
        maps.processOutEvent(*row, OutEventDescriptor(record.get(), length), members);
    }
    return 0;
}
