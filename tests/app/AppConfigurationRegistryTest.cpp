// The registry stand-in: multi-strings byte for byte, the values file as
// another tool would write it, refused key paths, file modes, the system proxy
// readers over the environment, and the scrambled hex form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "AppSettingsFixture.h"
#include "Os/ZetMemory.h"
#include "app/AppConfigurationRegistry.h"
#include "support/ZetTestAllocator.h"

namespace {

class Registry : public AppSettingsTest {
  protected:
    std::vector<std::string> ReadList(const char *name) {
        ZetVector_ZetString list;
        ZetVector_ZetStringConstructDefault(&list, allocator_);
        std::vector<std::string> out;
        EXPECT_TRUE(AppConfigurationQueryValue_(name, APP_CONFIGURATION_KIND_LIST, &list, allocator_));
        for (const ZetString *s = list.begin; s != list.end; ++s)
            out.emplace_back(ZetStringCStr(s), ZetStringLength(s));
        ZetVector_ZetStringDestruct(&list);
        return out;
    }
    void WriteList(const char *name, const std::vector<std::string> &entries) {
        ZetVector_ZetString list;
        ZetVector_ZetStringConstructDefault(&list, allocator_);
        for (const std::string &e : entries)
            ASSERT_TRUE(ZetVector_ZetStringAddCStr(&list, e.c_str(), ZET_FALSE));
        EXPECT_TRUE(AppConfigurationSetValue_(name, APP_CONFIGURATION_KIND_LIST, &list, allocator_));
        ZetVector_ZetStringDestruct(&list);
    }
    std::string ReadString(const char *name, bool *found = nullptr) {
        ZetString text;
        ZetStringConstructDefault(&text, allocator_);
        const bool ok = AppConfigurationQueryValue_(name, APP_CONFIGURATION_KIND_STRING, &text, allocator_);
        if (found != nullptr)
            *found = ok;
        std::string out(ZetStringCStr(&text), ZetStringLength(&text));
        ZetStringDestruct(&text);
        return out;
    }

    ZetTestAllocator allocator_;
};

TEST_F(Registry, ListsKeepTheMultiStringFormByteForByte) {
    WriteList("List", {"a", "", "b"});
    WriteList("Empty", {});
    // Hand-worked: a NUL NUL b NUL NUL, and one NUL for the empty list.
    const std::string file = ReadText(KeyFolder() + "/values");
    EXPECT_NE(file.find("multi_sz 4:List 610000620000\n"), std::string::npos) << file;
    EXPECT_NE(file.find("multi_sz 5:Empty 00\n"), std::string::npos) << file;
    EXPECT_EQ(ReadList("List"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(ReadList("Empty").empty());

    ZetVector_ZetString list;
    ZetVector_ZetStringConstructDefault(&list, allocator_);
    ASSERT_TRUE(RegToListOfString(allocator_, "\0\0", 2, &list));
    EXPECT_EQ(ZetVector_ZetStringSize(&list), 1u) << "two NULs are one empty entry";
    ASSERT_TRUE(ZetVector_ZetStringAddCStr(&list, "xy", ZET_FALSE));
    char buffer[8];
    ZetSizeT length = 3;
    EXPECT_FALSE(ListOfStringToReg(&list, buffer, &length));
    EXPECT_EQ(length, 5u) << "short buffer reports the size needed";
    length = sizeof(buffer);
    ASSERT_TRUE(ListOfStringToReg(&list, buffer, &length));
    EXPECT_EQ(std::string(buffer, length), std::string("\0xy\0\0", 5));
    ZetVector_ZetStringDestruct(&list);
}

TEST_F(Registry, ValuesWrittenByAnotherToolReadAsTheRegistryWould) {
    // A text without its terminator loses its last character; a dword is little-endian.
    uint32_t probe = 1;
    ASSERT_TRUE(AppConfigurationSetValue_("Probe", APP_CONFIGURATION_KIND_U32, &probe, allocator_));
    WriteText(KeyFolder() + "/values", "norvu-registry 1\nsz 4:Text 616263\ndword 4:Port 50c30000\n"
                                       "dword 4:Flag 00010000\nsz 5:Whole 61626300\n");
    EXPECT_EQ(ReadString("Text"), "ab");
    EXPECT_EQ(ReadString("Whole"), "abc");
    uint32_t port = 0;
    ASSERT_TRUE(AppConfigurationQueryValue_("Port", APP_CONFIGURATION_KIND_U32, &port, allocator_));
    EXPECT_EQ(port, 50000u);
    uint8_t flag = 0;
    ASSERT_TRUE(AppConfigurationQueryValue_("Flag", APP_CONFIGURATION_KIND_BOOL, &flag, allocator_));
    EXPECT_EQ(flag, 1) << "any non-zero word reads as 1";
    bool found = true;
    ReadString("Port", &found);
    EXPECT_FALSE(found) << "a dword is not a text";
}

TEST_F(Registry, AFileThatDoesNotParseReadsAsMissingWithOneWarning) {
    uint32_t value = 7;
    ASSERT_TRUE(AppConfigurationSetValue_("Kept", APP_CONFIGURATION_KIND_U32, &value, allocator_));
    const std::vector<std::string> broken = {
        "garbage",
        "norvu-registry 1\ndword 4:Kept 0700\n",           // a dword of 2 bytes
        "norvu-registry 1\nsz 4:Kept 6g00\n",              // not hex
        "norvu-registry 1\nsz 9:Kept 00\n",                // name length past the line
        "norvu-registry 1\nsz 4:Kept 00\nsz 4:Kept 00\n",  // a repeated name
        "norvu-registry 1\nqword 4:Kept 00\n",             // unknown type
        "norvu-registry 1\nsz 4:Kept 00",                  // no line end
    };
    for (const std::string &text : broken) {
        WriteText(KeyFolder() + "/values", text);
        log_.clear();
        uint32_t read = 0;
        EXPECT_FALSE(AppConfigurationQueryValue_("Kept", APP_CONFIGURATION_KIND_U32, &read, allocator_)) << text;
        EXPECT_EQ(Warnings("settings file "), 1u) << text;
    }
    // A write starts the key afresh and leaves a file that parses.
    value = 9;
    ASSERT_TRUE(AppConfigurationSetValue_("Kept", APP_CONFIGURATION_KIND_U32, &value, allocator_));
    EXPECT_EQ(ReadText(KeyFolder() + "/values"), "norvu-registry 1\ndword 4:Kept 09000000\n");
}

TEST_F(Registry, RefusesKeyPathsThatLeaveTheirFolder) {
    uint32_t value = 1;
    for (const char *path : {"a\\..\\..\\..\\escape", "..", "a\\.\\b", "a\\\\b", "\\a", "a/b", "a\\..", "."}) {
        log_.clear();
        EXPECT_FALSE(AppConfigurationSetValueWithPath_(APP_CONFIGURATION_ROOT_CURRENT_USER, path, "V",
                                                       APP_CONFIGURATION_KIND_U32, &value, allocator_))
            << path;
        EXPECT_FALSE(AppConfigurationQueryValueWithPath_(APP_CONFIGURATION_ROOT_CURRENT_USER, path, "V",
                                                         APP_CONFIGURATION_KIND_U32, &value, allocator_))
            << path;
        EXPECT_TRUE(Logged("key path refused")) << path;
    }
    struct stat info;
    EXPECT_NE(stat((root_ + "/registry/escape").c_str(), &info), 0);
    EXPECT_NE(stat((base_ + "/escape").c_str(), &info), 0);
    // One separator at the end is a key path as the store forms them.
    EXPECT_TRUE(AppConfigurationSetValueWithPath_(APP_CONFIGURATION_ROOT_LOCAL_MACHINE, "a\\b\\", "V",
                                                  APP_CONFIGURATION_KIND_U32, &value, allocator_));
    EXPECT_EQ(stat((root_ + "/registry/HKEY_LOCAL_MACHINE/a/b/values").c_str(), &info), 0);
}

TEST_F(Registry, FoldersAre0700AndFiles0600) {
    uint32_t value = 1;
    ASSERT_TRUE(AppConfigurationSetValue_("V", APP_CONFIGURATION_KIND_U32, &value, allocator_));
    std::string folder = root_;
    for (const char *part : {"", "/registry", "/HKEY_CURRENT_USER", "/SOFTWARE", "/Norvu", "/Norvu Desktop", "/2.0"}) {
        folder += part;
        struct stat info;
        ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    struct stat info;
    ASSERT_EQ(stat((folder + "/values").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(Registry, TwoProcessesWritingOneKeyLoseNothing) {
    // Each write reads, changes and replaces the key's whole file: without the
    // folder lock one process's value would vanish under the other's rename.
    constexpr uint32_t kRounds = 25;
    uint32_t start = 0;
    ASSERT_TRUE(AppConfigurationSetValue_("Parent", APP_CONFIGURATION_KIND_U32, &start, allocator_));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    const char *name = child == 0 ? "Child" : "Parent";
    bool ok = true;
    for (uint32_t i = 1; i <= kRounds; ++i) {
        ok = AppConfigurationSetValue_(name, APP_CONFIGURATION_KIND_U32, &i, allocator_) && ok;
        ok = AppConfigurationSetValue_((std::string(name) + std::to_string(i)).c_str(), APP_CONFIGURATION_KIND_U32,
                                       &i, allocator_) && ok;
    }
    if (child == 0)
        _exit(ok ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(ok && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char *who : {"Parent", "Child"}) {
        uint32_t value = 0;
        ASSERT_TRUE(AppConfigurationQueryValue_(who, APP_CONFIGURATION_KIND_U32, &value, allocator_)) << who;
        EXPECT_EQ(value, kRounds) << who;
        for (uint32_t i = 1; i <= kRounds; ++i)
            EXPECT_TRUE(AppConfigurationQueryValue_((std::string(who) + std::to_string(i)).c_str(),
                                                    APP_CONFIGURATION_KIND_U32, &value, allocator_))
                << who << i;
    }
}

TEST_F(Registry, BinaryValuesReadOnlyIntoRoomEnough) {
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    uint8_t out[8] = {};
    uint32_t length = sizeof(out);
    EXPECT_FALSE(AppConfigurationQueryValueWithLength_("Blob", APP_CONFIGURATION_KIND_BINARY, out, &length,
                                                       allocator_));
    EXPECT_EQ(length, 0u);
    ASSERT_TRUE(AppConfigurationSetValueWithLength_("Blob", APP_CONFIGURATION_KIND_BINARY, data, 5, allocator_));
    EXPECT_FALSE(AppConfigurationSetValueWithLength_("Blob", APP_CONFIGURATION_KIND_U32, data, 5, allocator_));
    length = 4;
    EXPECT_FALSE(AppConfigurationQueryValueWithLength_("Blob", APP_CONFIGURATION_KIND_BINARY, out, &length,
                                                       allocator_));
    EXPECT_EQ(length, 5u);
    length = sizeof(out);
    ASSERT_TRUE(AppConfigurationQueryValueWithLength_("Blob", APP_CONFIGURATION_KIND_BINARY, out, &length,
                                                      allocator_));
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(memcmp(out, data, 5), 0);
}

TEST_F(Registry, SystemProxyFromTheEnvironment) {
    struct Case {
        const char *httpProxy;
        const char *host;
        const char *port;
    };
    const std::string longValue(256, 'a');
    const Case cases[] = {
        {"http://proxyhost:3128", "proxyhost", "3128"},
        {"proxyhost", "proxyhost", ""},
        {longValue.c_str(), "", ""},
        {"http://user:secret@proxy.example:8080/", "proxy.example", "8080"},
        {"[::1]:3128", "::1", "3128"},
        {"socks5://s:1080", "", ""},
        {nullptr, "", ""},
    };
    for (const Case &c : cases) {
        environment_.clear();
        if (c.httpProxy != nullptr)
            environment_["http_proxy"] = c.httpProxy;
        char host[APP_SYSTEM_PROXY_TEXT_SIZE] = "stale", port[APP_SYSTEM_PROXY_TEXT_SIZE] = "stale";
        EXPECT_STREQ(SystemWebProxyAddress(host, sizeof(host)), c.host) << (c.httpProxy ? c.httpProxy : "unset");
        EXPECT_STREQ(SystemWebProxyPort(port, sizeof(port)), c.port) << (c.httpProxy ? c.httpProxy : "unset");
        char script[APP_SYSTEM_PROXY_TEXT_SIZE] = "stale";
        EXPECT_STREQ(SystemWebProxyConfigScriptUrl(script, sizeof(script)), "");
    }
    EXPECT_FALSE(Logged("secret"));

    environment_.clear();
    environment_["HTTP_PROXY"] = "upper:81";
    char host[APP_SYSTEM_PROXY_TEXT_SIZE];
    EXPECT_STREQ(SystemWebProxyAddress(host, sizeof(host)), "upper") << "the upper-case form when the lower is unset";
}

TEST_F(Registry, SystemExceptionsAndConnectionFlags) {
    char list[APP_SYSTEM_PROXY_EXCEPTIONS_SIZE];
    EXPECT_EQ(GetSystemWebProxyExceptionList(list, sizeof(list)), nullptr);
    environment_["no_proxy"] = "localhost, .example.com  10.0.0.0/8,";
    EXPECT_STREQ(GetSystemWebProxyExceptionList(list, sizeof(list)), "localhost;.example.com;10.0.0.0/8");
    environment_["no_proxy"] = std::string(2048, 'x');
    EXPECT_EQ(GetSystemWebProxyExceptionList(list, sizeof(list)), nullptr);

    struct Case {
        const char *variable;
        uint32_t flags;
    };
    for (const Case &c : {Case{nullptr, 0x1u}, Case{"http_proxy", 0x101u}, Case{"HTTPS_PROXY", 0x101u},
                          Case{"no_proxy", 0x1u}}) {
        environment_.clear();
        if (c.variable != nullptr)
            environment_[c.variable] = "h:1";
        uint32_t flags = 0x1;
        EXPECT_TRUE(SystemReadDefaultConnectionSettings(&flags));
        EXPECT_EQ(flags, c.flags) << (c.variable ? c.variable : "none");
    }
}

TEST_F(Registry, ScrambleFillsTheCapacity) {
    // Hand-worked: ms 10, s 3, multipliers 3, 5, 0, 2 give s1 0x5a, s2 0x32,
    // H 4, fillers 0xbe 0xae, length and data XOR s1 and the table, a filler.
    AppScrambleParameters parameters = {{3, 5, 0, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
    const uint8_t data[] = {0xaa, 0x0f};
    char out[130];
    ASSERT_TRUE(AppConfigurationScrambleToHexAt(&parameters, 10, 3, out, 16, data, sizeof(data)));
    EXPECT_STREQ(out, "5a32beae59f2569e");
    ASSERT_TRUE(AppConfigurationScrambleToHexAt(&parameters, 10, 3, out, 4, data, sizeof(data)));
    EXPECT_STREQ(out, "5a32");
    EXPECT_FALSE(AppConfigurationScrambleToHexAt(&parameters, 10, 3, out, 7, data, sizeof(data)));
    EXPECT_FALSE(AppConfigurationScrambleToHexAt(&parameters, 10, 3, out, 16, data, 0));

    ASSERT_TRUE(AppScrambleParametersParse("37,101,13,73;5a3c96e1f0287d4bb3190e", &parameters));
    memset(out, '#', sizeof(out));
    ASSERT_TRUE(AppConfigurationScrambleToHex(&parameters, out, 128, data, sizeof(data)));
    EXPECT_EQ(strlen(out), 128u);
    EXPECT_EQ(strspn(out, "0123456789abcdef"), 128u);
    EXPECT_EQ(out[129], '#');
    for (const char *bad : {"37,101,13;5a3c96e1f0287d4bb3190e", "256,1,1,1;5a3c96e1f0287d4bb3190e",
                            "1,1,1,1;5a3c96e1f0287d4bb3190", "1,1,1,1;5a3c96e1f0287d4bb3190z", ""})
        EXPECT_FALSE(AppScrambleParametersParse(bad, &parameters)) << bad;
}

} // namespace
