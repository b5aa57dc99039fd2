// Checks every generated binding shares: random records of a type, written long and
// compact, read back by the binder and compared with Equal; random documents
// validated by xmllint against the schema file and the generated compact schema.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/ZetToolRun.h"
#include "xml/ZetXsdGenerated.h"

// `count` random records of T, with kept content, under the element `element` of `schema`.
template <class T>
void ZetExpectRoundTrips(ZetAllocator *allocator, const ZetXsdSchema *schema, const char *element,
                         ZetBool (*serialize)(const T *, const char *, const char *, const char *, ZetBool, ZetString *),
                         void (*fill)(T *, std::mt19937 &, int, bool), int count, unsigned seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < count; ++i) {
        T record;
        ZetXsdGen::Value<T>::Init(&record, allocator);
        fill(&record, random, 0, true);
        for (ZetBool compact : {ZET_FALSE, ZET_TRUE}) {
            ZetString text;
            ZetStringConstructDefault(&text, allocator);
            EXPECT_TRUE(serialize(&record, element, nullptr, nullptr, compact, &text));
            void *back = ZetXsdParserParseBuffer(ZetStringCStr(&text), ZetStringLength(&text), schema, allocator);
            EXPECT_NE(back, nullptr) << element << ": " << ZetStringCStr(&text);
            if (back != nullptr) {
                EXPECT_TRUE(ZetXsdGen::Value<T>::Equal(static_cast<T *>(back), &record)) << ZetStringCStr(&text);
                ZetXsdGen::Destroy<T>(back, allocator);
            }
            ZetStringDestruct(&text);
            if (::testing::Test::HasFailure())
                break;
        }
        ZetXsdGen::Value<T>::Destroy(&record);
        if (::testing::Test::HasFailure())
            return;
    }
}

// 40 random qualified documents without kept content: long against `xsd`, compact against `compactXsd`.
template <class T>
void ZetExpectDocumentsValidate(ZetAllocator *allocator, void (*fill)(T *, std::mt19937 &, int, bool),
                                ZetBool (*serialize)(const T *, ZetBool, ZetBool, ZetString *), const std::string &xsd,
                                const std::string &compactXsd) {
    std::mt19937 random(99);
    std::vector<std::string> documents[2];
    for (int i = 0; i < 40; ++i) {
        T record;
        ZetXsdGen::Value<T>::Init(&record, allocator);
        fill(&record, random, 0, false);
        for (int compact = 0; compact < 2; ++compact) {
            ZetString text;
            ZetStringConstructDefault(&text, allocator);
            EXPECT_TRUE(serialize(&record, ZET_TRUE, ZetBool(compact), &text));
            documents[compact].push_back(ZetStringCStr(&text));
            ZetStringDestruct(&text);
        }
        ZetXsdGen::Value<T>::Destroy(&record);
    }
    auto lint = ZetRunToolOnDocuments(documents[0], "xmllint --noout --schema " + xsd);
    EXPECT_EQ(lint.first, 0) << lint.second;
    lint = ZetRunToolOnDocuments(documents[1], "xmllint --noout --schema " + compactXsd);
    EXPECT_EQ(lint.first, 0) << lint.second;
}
