/*
 * Checks the three client vocabulary tables, for in-events, requests and out-events, which give
 * each record's number, size and named parameters. The structural tests walk kDirections and hold
 * the rows to shared rules: parameters lie inside the record without overlap, enumerations are
 * known, numbers and script names are unique. The other tests compare chosen rows, row counts and
 * constant names with literal values, so a table that is consistent in itself but shifted still
 * fails. CheckParameters does the layout work, both for the rows' own lists and for the separate
 * Mac window list, and Where builds the label that failures print.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/NorvuClientVocabulary.h"

namespace {

// The vocabulary is held by reference, so the tests look at the tables in place; comparing row
// addresses in the script name test depends on that.
struct Direction {
    const char *name;
    const NorvuVocabulary &vocabulary;
};

// Two tests pick entries by index, 0 for the in-events and 2 for the out-events, so a new order
// here would put the wrong name in their failure messages.
const Direction kDirections[] = {
    {"in-events", NorvuClientInEventVocabulary},
    {"requests", NorvuClientRequestVocabulary},
    {"out-events", NorvuClientOutEventVocabulary},
};

// Labels a failure with table, number and, when p is given, the parameter: for example out-events
// 270002 "windowRect". Checks that concern a whole row leave p null.
std::string Where(const Direction &direction, const NorvuVocabularyRow &row,
                  const NorvuVocabularyParameter *p = nullptr) {
    std::string text = std::string(direction.name) + " " + std::to_string(row.number);
    if (p != nullptr) {
        text += std::string(" \"") + p->name + "\"";
    }
    return text;
}

// CheckParameters chooses its branch by this. An array type missing from the list would be checked
// as a single value and fail for having an element size.
bool IsArray(uint32_t type) {
    return type == NORVU_PARAMETER_WINDOW_ID_ARRAY || type == NORVU_PARAMETER_TEXT_ARRAY ||
           type == NORVU_PARAMETER_TEXT_ARRAY_FROM_SLOT_1 || type == NORVU_PARAMETER_BOOL_ARRAY ||
           type == NORVU_PARAMETER_RECT_ARRAY || type == NORVU_PARAMETER_UINT_ARRAY;
}

// The types accepted for a count field. Enumerations are four bytes wide too, but they do not pass
// as counts.
bool IsInteger(uint32_t type) {
    return type == NORVU_PARAMETER_INT || type == NORVU_PARAMETER_UINT || type == NORVU_PARAMETER_SIZE;
}

// The width a single value of a type has; 0 for texts, whose width is theirs.
uint32_t ValueWidth(uint32_t type) {
    // Called for types that IsArray rejects. A new type falls to the default and is held to 4
    // bytes until it gets its own case.
    switch (type) {
    case NORVU_PARAMETER_BOOL:
    case NORVU_PARAMETER_UCHAR:
        return 1;
    case NORVU_PARAMETER_RECT:
        return 16;
    case NORVU_PARAMETER_TEXT:
        return 0;
    default:
        return 4; // integers, window ids and enumerations
    }
}

// The element width of the arrays whose elements have a fixed size.
uint32_t ElementWidth(uint32_t type) {
    // Both kinds of text array land in the default. The 0 tells CheckParameters that there is no
    // fixed size to compare with, and it then asks only for a minimum.
    switch (type) {
    case NORVU_PARAMETER_WINDOW_ID_ARRAY:
    case NORVU_PARAMETER_UINT_ARRAY:
        return 4;
    case NORVU_PARAMETER_BOOL_ARRAY:
        return 1;
    case NORVU_PARAMETER_RECT_ARRAY:
        return 16;
    default:
        return 0; // texts: the element size is the text's width
    }
}

// The parameters come apart from the row so that a second list can be checked against the same
// record size. A failing ASSERT leaves only this function; the calling test goes on with its next
// row.
void CheckParameters(const Direction &direction, const NorvuVocabularyRow &row,
                     std::span<const NorvuVocabularyParameter> parameters) {
    // Collected for the overlap check at the end, so the tables themselves need not be sorted by
    // offset. The pointers refer to the caller's list, not to copies.
    std::vector<const NorvuVocabularyParameter *> byOffset;
    for (const NorvuVocabularyParameter &p : parameters) {
        SCOPED_TRACE(Where(direction, row, &p));
        ASSERT_NE(p.name, nullptr);
        EXPECT_GT(std::strlen(p.name), 0u);
        EXPECT_GT(p.width, 0u);
        // The sum is made in 64 bits because it could wrap in 32: offset 4294967295 with width 2
        // would give 1 and pass.
        EXPECT_LE(uint64_t{p.offset} + p.width, row.recordSize) << "parameter outside its record";
        if (IsArray(p.type)) {
            // Fatal, because the next line divides by the element size.
            ASSERT_GT(p.elementSize, 0u);
            // The array must hold a whole number of elements: a width of 64 with elements of 16 is
            // four, a width of 60 would fail.
            EXPECT_EQ(p.width % p.elementSize, 0u);
            if (ElementWidth(p.type) != 0) {
                EXPECT_EQ(p.elementSize, ElementWidth(p.type));
            } else {
                EXPECT_GE(p.elementSize, 2u) << "a text element holds at least one character and its end";
            }
            // A bit test, so a parameter that flows both ways needs its count as well. An array
            // that is only passed in may go without one.
            if ((p.direction & NORVU_PARAMETER_OUT) != 0) {
                EXPECT_GE(p.countOffset, 0) << "an array read back needs its count";
            }
        } else {
            // A single value carries neither an element size nor a count; -1 is the mark for no
            // count and also keeps it out of the count checks below.
            EXPECT_EQ(p.elementSize, 0u);
            EXPECT_EQ(p.countOffset, -1);
            // Types of fixed width must match exactly. A text only has to hold one character and
            // its end.
            if (ValueWidth(p.type) != 0) {
                EXPECT_EQ(p.width, ValueWidth(p.type));
            } else {
                EXPECT_GE(p.width, 2u);
            }
        }
        // Offset 0 is a valid place for a count, so only negative values mean none. From here on
        // the casts to unsigned lose nothing.
        if (p.countOffset >= 0) {
            EXPECT_LE(uint64_t(p.countOffset) + 4, row.recordSize);
            // The count has to be a parameter of the same list, at exactly that offset. A list
            // passed in separately must therefore name its own count fields.
            const auto count = std::find_if(parameters.begin(), parameters.end(), [&](const auto &q) {
                return q.offset == uint32_t(p.countOffset) && q.width == 4 && IsInteger(q.type);
            });
            EXPECT_NE(count, parameters.end()) << "the count offset names no 32-bit count field of the row";
            // The usual test for two ranges that exclude their ends. For an array at 8 with width
            // 16, a count at 4 ends where the array starts and a count at 24 starts where it ends,
            // so both are fine; a count at 20 lies inside.
            const bool countInsideArray =
                uint32_t(p.countOffset) + 4 > p.offset && uint32_t(p.countOffset) < p.offset + p.width;
            EXPECT_FALSE(countInsideArray);
        }
        byOffset.push_back(&p);
    }
    // With the parameters in offset order it is enough to compare neighbours: if one reaches into
    // any later parameter, it also reaches into the one right after it.
    std::sort(byOffset.begin(), byOffset.end(), [](auto *a, auto *b) { return a->offset < b->offset; });
    // Starting at 1 makes the loop do nothing for an empty list or a single parameter.
    for (size_t i = 1; i < byOffset.size(); ++i) {
        // Equality is allowed, since fields may touch. Gaps between them are not reported.
        EXPECT_LE(byOffset[i - 1]->offset + byOffset[i - 1]->width, byOffset[i]->offset)
            << Where(direction, row, byOffset[i - 1]) << " overlaps \"" << byOffset[i]->name << "\"";
    }
}

TEST(NorvuClientVocabulary, EveryParameterLiesInsideItsRecordWithoutOverlap) {
    for (const Direction &direction : kDirections) {
        for (const NorvuVocabularyRow &row : direction.vocabulary.rows) {
            CheckParameters(direction, row, row.parameters);
            // With an exact size there is no shorter form, so both sizes must be the same number.
            if (row.sizeRule == NorvuVocabularySize::Exact) {
                EXPECT_EQ(row.minimumSize, row.recordSize) << Where(direction, row);
            }
            // Here the minimum may be smaller than the full record, but never larger.
            if (row.sizeRule == NorvuVocabularySize::AtLeast) {
                EXPECT_LE(row.minimumSize, row.recordSize) << Where(direction, row);
            }
            // A row without a size rule has no record for a parameter to lie in.
            if (row.sizeRule == NorvuVocabularySize::None) {
                EXPECT_TRUE(row.parameters.empty()) << Where(direction, row);
            }
        }
    }
    // The loop above sees only the list that the row itself carries. The Mac list is a second
    // layout for the same number, so it is checked here against that row's record size.
    const NorvuVocabularyRow *windows = NorvuVocabularyFindNumber(NorvuClientOutEventVocabulary, 270002);
    ASSERT_NE(windows, nullptr);
    CheckParameters(kDirections[2], *windows, NorvuClientGetWindowsExtMacParameters);
}

// Compares for equality instead of testing a bit, so a parameter marked as flowing both ways fails
// too. The request table is not walked here.
TEST(NorvuClientVocabulary, ParametersOfEachDirectionFlowThatWay) {
    for (const NorvuVocabularyRow &row : NorvuClientInEventVocabulary.rows) {
        for (const NorvuVocabularyParameter &p : row.parameters) {
            EXPECT_EQ(p.direction, NORVU_PARAMETER_IN) << Where(kDirections[0], row, &p);
        }
    }
    for (const NorvuVocabularyRow &row : NorvuClientOutEventVocabulary.rows) {
        for (const NorvuVocabularyParameter &p : row.parameters) {
            EXPECT_EQ(p.direction, NORVU_PARAMETER_OUT) << Where(kDirections[2], row, &p);
        }
    }
}

// An enumeration that a parameter uses must be found in one of two places: among the enumerations
// with pairs, or in the list of those without.
TEST(NorvuClientVocabulary, EveryEnumerationUsedHasItsPairsOrIsListedWithout) {
    for (const Direction &direction : kDirections) {
        const NorvuVocabulary &vocabulary = direction.vocabulary;
        const auto &without = vocabulary.enumerationsWithoutPairs;
        for (const NorvuVocabularyRow &row : vocabulary.rows) {
            for (const NorvuVocabularyParameter &p : row.parameters) {
                if (!NorvuParameterTypeIsEnumeration(p.type)) {
                    continue;
                }
                const bool listed = std::find(without.begin(), without.end(), p.type) != without.end();
                EXPECT_TRUE(NorvuVocabularyFindEnumeration(vocabulary, p.type) != nullptr || listed)
                    << Where(direction, row, &p) << " uses enumeration " << p.type;
            }
        }
        std::set<uint32_t> types;
        for (const NorvuVocabularyEnumeration &enumeration : vocabulary.enumerations) {
            SCOPED_TRACE(std::string(direction.name) + " enumeration " + std::to_string(enumeration.type));
            EXPECT_TRUE(NorvuParameterTypeIsEnumeration(enumeration.type));
            // The set reports false when the type is already there, which catches a second entry
            // for the same enumeration.
            EXPECT_TRUE(types.insert(enumeration.type).second) << "type given twice";
            // Keeps the two places disjoint: a type that gains its pairs has to leave the list of
            // those without.
            EXPECT_EQ(std::find(without.begin(), without.end(), enumeration.type), without.end());
            EXPECT_FALSE(enumeration.pairs.empty());
            std::set<std::string> names;
            std::set<int32_t> values;
            // Names and values are each unique within an enumeration, so a pair can be looked up
            // from either side with one answer. The sets hold std::string, so names compare by
            // text and not by address.
            for (const NorvuVocabularyEnumerationPair &pair : enumeration.pairs) {
                EXPECT_TRUE(names.insert(pair.name).second) << pair.name;
                EXPECT_TRUE(values.insert(pair.value).second) << pair.value;
            }
        }
        for (uint32_t type : without) {
            EXPECT_TRUE(NorvuParameterTypeIsEnumeration(type));
        }
    }
}

TEST(NorvuClientVocabulary, NumbersAreUniqueAndInsideTheirFamilyRanges) {
    for (const Direction &direction : kDirections) {
        // A fresh set for each table, because numbers repeat across tables: 100 is an in-event and
        // also an out-event.
        std::set<uint32_t> numbers;
        for (const NorvuVocabularyRow &row : direction.vocabulary.rows) {
            SCOPED_TRACE(Where(direction, row));
            EXPECT_TRUE(numbers.insert(row.number).second) << "number given twice";
            // Both ends of the family's range are included.
            const NorvuVocabularyFamilyInfo &family = NorvuVocabularyFamilyGetInfo(row.family);
            EXPECT_GE(row.number, family.first);
            EXPECT_LE(row.number, family.last);
            // A null suffix means that the row has no constant name. With a suffix the family must
            // supply a prefix, as the full name is made by joining the two.
            if (row.constantSuffix != nullptr) {
                ASSERT_NE(family.prefix, nullptr);
                const std::string suffix = row.constantSuffix;
                // Needed beside the character check, which finds nothing wrong with an empty text.
                EXPECT_FALSE(suffix.empty());
                EXPECT_EQ(suffix.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string::npos);
            }
        }
    }
    // The families each table may hold.
    for (const NorvuVocabularyRow &row : NorvuClientInEventVocabulary.rows) {
        // The number ranges alone cannot tell the tables apart: 201600 is a private in-event and a
        // private out-event. The family has to be checked as well.
        EXPECT_TRUE(row.family == NorvuVocabularyFamily::InEvent ||
                    row.family == NorvuVocabularyFamily::PrivateInEvent ||
                    row.family == NorvuVocabularyFamily::PluginInEvent);
    }
    for (const NorvuVocabularyRow &row : NorvuClientRequestVocabulary.rows) {
        EXPECT_TRUE(row.family == NorvuVocabularyFamily::Request || row.family == NorvuVocabularyFamily::Envelope ||
                    row.family == NorvuVocabularyFamily::PrivateRequest ||
                    row.family == NorvuVocabularyFamily::PluginRequest);
    }
    for (const NorvuVocabularyRow &row : NorvuClientOutEventVocabulary.rows) {
        EXPECT_TRUE(row.family == NorvuVocabularyFamily::OutEvent ||
                    row.family == NorvuVocabularyFamily::PrivateOutEvent ||
                    row.family == NorvuVocabularyFamily::PluginOutEvent ||
                    row.family == NorvuVocabularyFamily::WsoapOutEvent);
    }
}

TEST(NorvuClientVocabulary, ScriptNamesAreUniquePerDirection) {
    for (const Direction &direction : kDirections) {
        std::set<std::string> names;
        for (const NorvuVocabularyRow &row : direction.vocabulary.rows) {
            // Rows without a script name are passed over, so many of them may stand in one table.
            if (row.scriptName != nullptr) {
                EXPECT_TRUE(names.insert(row.scriptName).second) << Where(direction, row) << " " << row.scriptName;
                // Compares addresses: the lookup must return this very row, not another one with
                // the same name.
                EXPECT_EQ(NorvuVocabularyFindScriptName(direction.vocabulary, row.scriptName), &row);
            }
        }
    }
}

// Row counts of the interface's tables, counted by hand: 51 public and 24
// private in-events and the plug-in's toggle; 49 request rows of the plug-in,
// 20 requests without script names, the envelope and 72 private requests with
// the Mac shell's 3 mouse requests; 60 out-events of the plug-in and 30 that
// the page never sees.
TEST(NorvuClientVocabulary, TablesHoldEveryRowWithAndWithoutScriptNames) {
    struct Count {
        const NorvuVocabulary &vocabulary;
        size_t rows;
        size_t withScriptName;
    };
    // The totals are sums of the counts above: 51 + 24 + 1 is 76, 49 + 20 + 1 + 72 + 3 is 145, and
    // 60 + 30 is 90.
    const Count counts[] = {
        {NorvuClientInEventVocabulary, 76, 32},
        {NorvuClientRequestVocabulary, 145, 49},
        {NorvuClientOutEventVocabulary, 90, 60},
    };
    for (const Count &count : counts) {
        EXPECT_EQ(count.vocabulary.rows.size(), count.rows);
        EXPECT_EQ(size_t(std::count_if(count.vocabulary.rows.begin(), count.vocabulary.rows.end(),
                                       [](const auto &row) { return row.scriptName != nullptr; })),
                  count.withScriptName);
    }
    // Counting two families settles the third: 76 rows less 51 and 24 leaves one, and the family
    // test admits only the plug-in's family for it.
    auto inFamily = [](NorvuVocabularyFamily family) {
        return size_t(std::count_if(NorvuClientInEventVocabulary.rows.begin(), NorvuClientInEventVocabulary.rows.end(),
                                    [&](const auto &row) { return row.family == family; }));
    };
    EXPECT_EQ(inFamily(NorvuVocabularyFamily::InEvent), 51u);
    EXPECT_EQ(inFamily(NorvuVocabularyFamily::PrivateInEvent), 24u);
}

// Sizes and offsets given by hand in the interface's description.
TEST(NorvuClientVocabulary, RowsMatchTheHandGivenSizesAndOffsets) {
    // A null parameter limits the case to the record size; its offset of 0 is then not looked at.
    struct Case {
        const NorvuVocabulary &vocabulary;
        uint32_t number;
        uint32_t recordSize;
        const char *parameter;
        uint32_t offset;
    };
    // Several cases name a field near the end of its record, where a wrong width earlier on would
    // show: newApp at 20832 in a record of 20836 leaves room for four bytes. Odd offsets such as
    // 521 and 1741 are intended.
    const Case cases[] = {
        {NorvuClientInEventVocabulary, 100, 5296, "emcpSecured", 5288},
        {NorvuClientInEventVocabulary, 100, 5296, "portalAccessKey", 390},
        {NorvuClientInEventVocabulary, 100, 5296, "norvuProxyPort", 2084},
        {NorvuClientInEventVocabulary, 1400, 524, "preset", 520},
        {NorvuClientInEventVocabulary, 1401, 268, "uri", 4},
        {NorvuClientInEventVocabulary, 201000, 540, "pin", 521},
        {NorvuClientInEventVocabulary, 1000, 12, nullptr, 0},
        {NorvuClientInEventVocabulary, 200600, 16, nullptr, 0},
        {NorvuClientInEventVocabulary, 200700, 15104, nullptr, 0},
        {NorvuClientRequestVocabulary, 100100, 15100, "selfViewLoopbackPolicy", 15088},
        {NorvuClientRequestVocabulary, 100101, 15100, "verifyCertPortalAcct", 14092},
        {NorvuClientRequestVocabulary, 100500, 20836, "requestType", 0},
        {NorvuClientRequestVocabulary, 500500, 20836, "newApp", 20832},
        {NorvuClientRequestVocabulary, 500500, 20836, "remoteAppName", 10284},
        {NorvuClientRequestVocabulary, 101611, 440, "result", 4},
        {NorvuClientRequestVocabulary, 501611, 440, "videoResolution", 396},
        {NorvuClientRequestVocabulary, 501611, 440, "videoDisplayedFrameRate", 436},
        {NorvuClientRequestVocabulary, 101506, 9272, "privacyMode", 9240},
        {NorvuClientRequestVocabulary, 101612, 16392, "numberParticipants", 4},
        {NorvuClientRequestVocabulary, 102200, 22756, "sysDesktopId", 22656},
        {NorvuClientRequestVocabulary, 100204, 1204, "reverseProxyPort", 1196},
        {NorvuClientRequestVocabulary, 101606, 64, "numFramesAppPriorityNormal", 40},
        {NorvuClientRequestVocabulary, 101503, 7712, nullptr, 0},
        {NorvuClientRequestVocabulary, 101509, 7712, nullptr, 0},
        {NorvuClientRequestVocabulary, 101613, 55304, nullptr, 0},
        {NorvuClientRequestVocabulary, 101608, 9052, nullptr, 0},
        {NorvuClientRequestVocabulary, 101700, 12, nullptr, 0},
        {NorvuClientRequestVocabulary, 199999, 20, nullptr, 0},
        {NorvuClientRequestVocabulary, 300900, 41392, nullptr, 0},
        {NorvuClientRequestVocabulary, 302522, 26800, nullptr, 0},
        {NorvuClientRequestVocabulary, 302204, 12, nullptr, 0},
        {NorvuClientRequestVocabulary, 302700, 32, nullptr, 0},
        {NorvuClientOutEventVocabulary, 100, 276, nullptr, 0},
        {NorvuClientOutEventVocabulary, 300, 16, "signinSecured", 12},
        {NorvuClientOutEventVocabulary, 500053, 1800, "fault", 1796},
        {NorvuClientOutEventVocabulary, 500053, 1800, "clientExternalIPAddress", 1741},
        {NorvuClientOutEventVocabulary, 270002, 32140, "windowRect", 31500},
        {NorvuClientOutEventVocabulary, 270002, 32140, "win32.WindowClassName", 500},
        {NorvuClientOutEventVocabulary, 2002, 32, "scrollDeltaZ", 28},
        {NorvuClientOutEventVocabulary, 2601, 1410, "message", 385},
        {NorvuClientOutEventVocabulary, 200800, 15104, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + (c.parameter ? std::string(" ") + c.parameter : std::string()));
        const NorvuVocabularyRow *row = NorvuVocabularyFindNumber(c.vocabulary, c.number);
        // Fatal, because the row is read next. It ends the whole test, so the cases after a
        // missing number do not run.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->recordSize, c.recordSize);
        if (c.parameter != nullptr) {
            const auto p = std::find_if(row->parameters.begin(), row->parameters.end(),
                                        [&](const auto &q) { return std::strcmp(q.name, c.parameter) == 0; });
            ASSERT_NE(p, row->parameters.end());
            EXPECT_EQ(p->offset, c.offset);
        }
    }
}

TEST(NorvuClientVocabulary, ConstantNamesAreTheFamilyPrefixAndTheSuffix) {
    struct Case {
        const NorvuVocabulary &vocabulary;
        uint32_t number;
        const char *name; // null: no constant name
    };
    const Case cases[] = {
        {NorvuClientInEventVocabulary, 100, "NORVU_CLIENT_IN_EVENT_SIGN_IN"},
        {NorvuClientInEventVocabulary, 1705, nullptr},
        {NorvuClientInEventVocabulary, 201600, "NORVU_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT"},
        {NorvuClientRequestVocabulary, 199999, "NORVU_CLIENT_REQUEST_PRIVATE"},
        {NorvuClientRequestVocabulary, 101509, nullptr},
        {NorvuClientRequestVocabulary, 102401, "NORVU_CLIENT_REQUEST_DO_RENDER"},
        {NorvuClientRequestVocabulary, 300714, "NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_STATISTIC_AT"},
        {NorvuClientOutEventVocabulary, 1500, "NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_IN"},
        {NorvuClientOutEventVocabulary, 201600, "NORVU_CLIENT_PRIVATE_OUT_EVENT_LOG"},
    };
    for (const Case &c : cases) {
        const NorvuVocabularyRow *row = NorvuVocabularyFindNumber(c.vocabulary, c.number);
        ASSERT_NE(row, nullptr) << c.number;
        // A case without a name asks that the suffix be null, then moves on because there is
        // nothing to join.
        if (c.name == nullptr) {
            EXPECT_EQ(row->constantSuffix, nullptr) << c.number;
            continue;
        }
        ASSERT_NE(row->constantSuffix, nullptr) << c.number;
        // Only the joined name is compared, so the test does not fix where the prefix ends and the
        // suffix begins.
        EXPECT_EQ(std::string(NorvuVocabularyFamilyGetInfo(row->family).prefix) + row->constantSuffix, c.name);
    }
}

TEST(NorvuClientVocabulary, MacWindowListNamesItsStyleWordsAndDropsTheWindowsOnes) {
    std::set<std::string> names;
    for (const NorvuVocabularyParameter &p : NorvuClientGetWindowsExtMacParameters) {
        names.insert(p.name);
        if (std::strcmp(p.name, "MacOS.sharingState") == 0) {
            EXPECT_EQ(p.offset, 20u);
        }
        if (std::strcmp(p.name, "MacOS.windowLayer") == 0) {
            EXPECT_EQ(p.offset, 180u);
        }
    }
    // The offset checks in the loop run only when their names turn up, so a missing entry would
    // pass them unnoticed. This makes their presence a condition.
    EXPECT_TRUE(names.count("MacOS.sharingState") && names.count("MacOS.windowLayer") && names.count("windowRect"));
    // Searching backwards from position 0 can match only at the start, so this counts names that
    // begin with the prefix.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto &n) { return n.rfind("win32.", 0) == 0; }), 0);
}

} // namespace
