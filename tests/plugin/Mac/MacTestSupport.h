// What the Mac shell's tests share: a per-process scratch folder, and a page
// object that records the out-event objects handed to it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/FbJSAPI.h"

// The user's cache folder: where a bundle whose libraries get loaded may lie.
inline std::filesystem::path MacUserCacheFolder() {
    if (const char *cache = getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        return cache;
    const char *home = getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::filesystem::path(home) / ".cache"
                                             : std::filesystem::temp_directory_path();
}

// A folder of this process and test, only the user's (0700), removed with the object.
class MacScratchFolder {
public:
    explicit MacScratchFolder(const std::string &tag,
                              const std::filesystem::path &base = std::filesystem::temp_directory_path())
        : path_(base / ("norvu-mac-" + std::to_string(getpid()) + "-" + tag)) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }
    ~MacScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path &path() const { return path_; }
    // Makes the file and its folders; the path returned.
    std::string touch(const std::string &relative) const {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        FILE *f = fopen(file.c_str(), "w");
        if (f != nullptr)
            fclose(f);
        return file.string();
    }

private:
    std::filesystem::path path_;
};

class MacPageObject : public FB::JSObject {
public:
    bool HasProperty(const std::string &) const override { return false; }
    FB::variant GetProperty(const std::string &) const override { return {}; }
    void SetProperty(const std::string &, const FB::variant &) override {}
    std::vector<std::string> GetMemberNames() const override { return {}; }
    void InvokeAsync(const std::string &, const FB::VariantList &args) override {
        FB::VariantMap members = args.at(0).convert_cast<FB::VariantMap>();
        if (onEvent)
            onEvent(members);
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(std::move(members));
    }
    std::vector<FB::VariantMap> events() const {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    std::vector<FB::VariantMap> events(const std::string &type) const {
        std::vector<FB::VariantMap> out;
        for (FB::VariantMap &event : events())
            if (event["type"].convert_cast<std::string>() == type)
                out.push_back(event);
        return out;
    }

    // Runs as each event arrives, on the delivering thread; set before any arrives.
    std::function<void(const FB::VariantMap &)> onEvent;

private:
    mutable std::mutex lock_;
    std::vector<FB::VariantMap> events_;
};
