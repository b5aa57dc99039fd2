// Script values as a page hands them to the plug-in: scalars, texts, arrays and
// maps drawn from the input, then every conversion the plug-in asks of them,
// and in-event and request objects naming a row's members with such values,
// turned into the row's record. A conversion may refuse (bad_variant_cast)
// but never read outside its value nor write outside the record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZetFuzzPluginEngine.h"
#include "plugin/FbJSAPI.h"
#include "plugin/NorvuWebMarshalling.h"
#include "support/NorvuPlainPageObject.h"

namespace {

struct Reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    std::string text() {
        size_t length = byte() % 32;
        if (length > size)
            length = size;
        std::string out(reinterpret_cast<const char *>(data), length);
        data += length;
        size -= length;
        return out;
    }
};

FB::variant Value(Reader &in, int depth) {
    switch (in.byte() % 9) {
    case 0:
        return FB::variant(FB::FBNull());
    case 1:
        return FB::variant(in.byte() % 2 == 0);
    case 2: {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | in.byte();
        return FB::variant(static_cast<int32_t>(v));
    }
    case 3: {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | in.byte();
        double d;
        static_assert(sizeof d == sizeof bits);
        __builtin_memcpy(&d, &bits, sizeof d);
        return FB::variant(d);
    }
    case 4:
        return FB::variant(static_cast<char>(in.byte()));
    case 5:
    case 6:
        return FB::variant(in.text());
    case 7: {
        FB::VariantList list;
        if (depth < 4)
            for (int n = in.byte() % 4; n > 0; --n)
                list.push_back(Value(in, depth + 1));
        return FB::variant(list);
    }
    default: {
        FB::VariantMap map;
        if (depth < 4)
            for (int n = in.byte() % 4; n > 0; --n)
                map[in.text()] = Value(in, depth + 1);
        return FB::variant(map);
    }
    }
}

// A row picked by the input, each of its members present or not, with a drawn value.
template <typename Row> void Members(Reader &in, const Row &row, FB::VariantMap &members) {
    for (const auto &entry : row.parameters)
        if (in.byte() % 2 == 0)
            members[entry.first] = Value(in, 0);
}

void Record(Reader &in) {
    static const NorvuWebMarshalling maps;
    const bool request = in.byte() % 2 == 0;
    const NorvuVocabulary &vocabulary = request ? NorvuClientRequestVocabulary : NorvuClientInEventVocabulary;
    const NorvuVocabularyRow &picked = vocabulary.rows[(in.byte() << 8 | in.byte()) % vocabulary.rows.size()];
    if (picked.scriptName == nullptr)
        return;
    try {
        if (request) {
            const Request_ *row = maps.findRequest(picked.scriptName);
            auto object = std::make_shared<NorvuPlainPageObject>();
            Members(in, *row, object->members);
            RequestResponseDescriptor descriptor;
            maps.processRequest(*row, object, descriptor);
        } else {
            const InEvent_ *row = maps.findInEvent(picked.scriptName);
            FB::VariantMap members;
            Members(in, *row, members);
            InEventDescriptor descriptor;
            maps.processInEvent(*row, members, descriptor);
        }
    } catch (const FB::bad_variant_cast &) {
    }
}

template <typename T> void Try(const FB::variant &value) {
    try {
        (void)value.convert_cast<T>();
    } catch (const FB::bad_variant_cast &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in{data, size};
    while (in.size > 0) {
        const FB::variant value = Value(in, 0);
        Try<bool>(value);
        Try<int32_t>(value);
        Try<uint32_t>(value);
        Try<uint8_t>(value);
        Try<char>(value);
        Try<double>(value);
        Try<std::string>(value);
        Try<FB::VariantList>(value);
        Try<FB::JSObjectPtr>(value);
        try {
            (void)FB::toVariantMap(value);
        } catch (const FB::bad_variant_cast &) {
        }
        Record(in);
    }
    return 0;
}
