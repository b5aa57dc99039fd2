// A fresh store root per test in a temporary folder (never the user's home),
// the base layer up, "App" registered, a log capture, and the proxy
// variables read from a table the test fills.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "Os/ZetOs.h"
#include "app/AppConfigurationRegistry.h"
#include "app/AppLogCategory.h"
#include "support/ZetLogCapture.h"
#include "transport/ZetProxyDiscovery.h"

// Gives a test its own configuration store and its own view of the environment. SetUp brings up
// the base layer before the log category, then makes a temporary folder and points the store's
// root and the variable reader at the test's data. A test can prepare files with WriteText under
// KeyFolder and entries in environment_, run the code, and look at the result through ReadText,
// Warnings and Logged. TearDown detaches the reader first, since it holds a pointer to
// environment_.
class AppSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetOsInitialize());
        ASSERT_TRUE(AppLogRegisterCategory());
        char pattern[] = "/tmp/norvu_settings_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        root_ = base_ + "/config";
        AppConfigurationSetRootFolder(root_.c_str());
        AppConfigurationSetKeyPath(nullptr);
        AppWpadSetEnvironmentReader(
            [](void *context, const char *name) -> const char * {
                // The map is searched at the time of the call, so entries changed during a test
                // take effect. The returned text stays valid until its entry is changed or
                // removed.
                auto *variables = static_cast<std::map<std::string, std::string> *>(context);
                auto it = variables->find(name);
                return it != variables->end() ? it->second.c_str() : nullptr;
            },
            &environment_);
    }
    void TearDown() override {
        AppWpadSetEnvironmentReader(nullptr, nullptr);
        // Points the store at the removed folder, never at the user's own.
        AppConfigurationSetRootFolder(root_.c_str());
        // FTW_DEPTH visits a folder's contents before the folder, because remove fails on one that
        // is not empty. FTW_PHYS removes symbolic links themselves and does not follow them.
        nftw(
            base_.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
        ZetOsUninitialize();
    }

    std::string KeyFolder(const std::string &suffix = "2.0") const {
        const std::string key = root_ + "/registry/HKEY_CURRENT_USER/SOFTWARE/Norvu/Norvu Desktop";
        // An empty suffix names the key folder itself, without a trailing slash.
        return suffix.empty() ? key : key + "/" + suffix;
    }
    static std::string ReadText(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void WriteText(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    size_t Warnings(const std::string &prefix) const {
        size_t n = 0;
        for (const ZetLogCapture::Entry &e : log_.entries())
            n += e.level == ZET_LOG_LEVEL_WARNING && e.message.rfind(prefix, 0) == 0;
        return n;
    }
    bool Logged(const std::string &needle) const {
        for (const ZetLogCapture::Entry &e : log_.entries())
            if (e.message.find(needle) != std::string::npos)
                return true;
        return false;
    }

    std::string base_, root_;
    std::map<std::string, std::string> environment_;
    ZetLogCapture log_;
};
