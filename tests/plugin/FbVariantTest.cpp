// Script value conversions of the kit: what a page may hand the plug-in and
// what each becomes, or why it is refused.
#include <gtest/gtest.h>

#include <cmath>

#include "plugin/FbJSAPI.h"

namespace {

// Each test builds values as a page would hand them over and checks the converted result or the
// exception raised. The first two call convert_cast directly and expect FB::bad_variant_cast for a
// refusal. The last goes through FB::JSAPIAuto, where the same refusal inside a registered handler
// no longer escapes as an exception: Invoke returns false and fills the error text. No state is
// shared between the tests.
TEST(FbVariant, NumbersConvertByThePageRulesAndOutOfRangeIsRefused) {
    // Signed and unsigned outcomes stand apart because a value may fit only one of them:
    // 4294967295.0 is refused as int32_t but fits uint32_t, and 4294967296.0 fits neither.
    // Fractions are cut, so 3.9 gives 3. Text may start with a blank but must be a number to its
    // end, so "12x" is refused.
    struct Case {
        FB::variant value;
        // When false, asInt is ignored and the conversion has to throw.
        bool intOk;
        int32_t asInt;
        bool uintOk;
        uint32_t asUint;
    } cases[] = {
        {FB::variant(int32_t(-5)), true, -5, false, 0},
        {FB::variant(3.9), true, 3, true, 3},
        {FB::variant("12"), true, 12, true, 12},
        {FB::variant(" 12"), true, 12, true, 12},
        {FB::variant("12x"), false, 0, false, 0},
        {FB::variant(""), false, 0, false, 0},
        {FB::variant(4294967295.0), false, 0, true, 4294967295u},
        {FB::variant(4294967296.0), false, 0, false, 0},
        {FB::variant(std::nan("")), false, 0, false, 0},
        {FB::variant(true), true, 1, true, 1},
        {FB::variant(FB::VariantList{}), false, 0, false, 0},
    };
    for (const Case &c : cases) {
        // The trace is the row's index in the table; this works because c refers into the array
        // and is not a copy.
        SCOPED_TRACE(testing::PrintToString(&c - cases));
        if (c.intOk)
            EXPECT_EQ(c.value.convert_cast<int32_t>(), c.asInt);
        else
            EXPECT_THROW(c.value.convert_cast<int32_t>(), FB::bad_variant_cast);
        if (c.uintOk)
            EXPECT_EQ(c.value.convert_cast<uint32_t>(), c.asUint);
        else
            EXPECT_THROW(c.value.convert_cast<uint32_t>(), FB::bad_variant_cast);
    }
    // 256 is one past the largest uint8_t, so it must be refused and not wrap to 0.
    EXPECT_THROW(FB::variant(int32_t(256)).convert_cast<uint8_t>(), FB::bad_variant_cast);
    // A character converts by its code, not as text to be parsed.
    EXPECT_EQ(FB::variant('A').convert_cast<uint8_t>(), 65);
}

TEST(FbVariant, BoolsAndStrings) {
    // Each of these converts without an exception. The texts "false" and "0" count as false, while
    // other text such as "no" is true, and so is a map even with nothing in it.
    struct Case {
        FB::variant value;
        bool asBool;
    } cases[] = {{FB::variant(), false},          {FB::variant(FB::FBNull()), false}, {FB::variant(""), false},
                 {FB::variant("false"), false},   {FB::variant("0"), false},         {FB::variant("no"), true},
                 {FB::variant(0.0), false},       {FB::variant(uint32_t(2)), true},  {FB::variant(FB::VariantMap{}), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(&c - cases));
        EXPECT_EQ(c.value.convert_cast<bool>(), c.asBool);
    }
    // A whole double is written without a decimal part.
    EXPECT_EQ(FB::variant(5.0).convert_cast<std::string>(), "5");
    EXPECT_EQ(FB::variant(int32_t(-7)).convert_cast<std::string>(), "-7");
    EXPECT_EQ(FB::variant(false).convert_cast<std::string>(), "false");
    EXPECT_THROW(FB::variant(FB::VariantList{}).convert_cast<std::string>(), FB::bad_variant_cast);
    // toVariantMap does not wrap a plain value in a map; it refuses it.
    EXPECT_THROW(FB::toVariantMap(FB::variant("x")), FB::bad_variant_cast);
}

TEST(FbJSAPIAuto, RegisteredMembersAndScriptErrorsBecomeResults) {
    FB::JSAPIAuto object;
    int stored = 0;
    // at() checks the index, so an empty argument list raises an exception that Invoke can turn
    // into a failure.
    object.registerMethod("twice", [](const FB::VariantList &args) {
        return FB::variant(args.at(0).convert_cast<int32_t>() * 2);
    });
    // Registered with a getter alone, which is why SetProperty on it fails below.
    object.registerProperty("readOnly", [] { return FB::variant("fixed"); });
    object.registerProperty(
        "stored", [&] { return FB::variant(stored); }, [&](const FB::variant &v) { stored = v.convert_cast<int32_t>(); });
    object.registerAttribute("type", FB::variant(uint32_t(400)));

    FB::variant result;
    std::string error;
    // The handler converts its own argument, so the text "21" becomes 21 and the result is 42.
    ASSERT_TRUE(object.Invoke("twice", {FB::variant("21")}, result, error)) << error;
    EXPECT_EQ(result.convert_cast<int32_t>(), 42);
    EXPECT_FALSE(object.Invoke("twice", {FB::variant("many")}, result, error));
    EXPECT_EQ(error, "Cannot convert to int");
    EXPECT_FALSE(object.Invoke("twice", {}, result, error)); // a missing argument is an error, not a crash
    EXPECT_FALSE(object.Invoke("missing", {}, result, error));

    EXPECT_FALSE(object.SetProperty("readOnly", FB::variant("x"), error));
    EXPECT_FALSE(object.SetProperty("type", FB::variant("x"), error));
    // The refused write must have left the attribute at its registered value.
    ASSERT_TRUE(object.GetProperty("type", result, error));
    EXPECT_EQ(result.convert_cast<uint32_t>(), 400u);
    ASSERT_TRUE(object.SetProperty("stored", FB::variant(7.0), error)) << error;
    EXPECT_EQ(stored, 7);
    EXPECT_FALSE(object.GetProperty("absent", result, error));
}

} // namespace
