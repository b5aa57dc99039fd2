// A fixture for the generated-binding tests: the XML package is up, and one
// output string collects what a test writes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/ZetTestAllocator.h"
#include "xml/ZetXsdParser.h"

class ZetXmlOutputFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetXmlInitialize());
        ZetStringConstructDefault(&out, allocator);
    }
    void TearDown() override {
        ZetStringDestruct(&out);
        ZetXmlUninitialize();
    }
    // What was written since the last call.
    std::string Text() {
        std::string s(ZetStringCStr(&out), ZetStringLength(&out));
        ZetStringClear(&out);
        return s;
    }
    ZetTestAllocator allocator;
    ZetString out;
};
