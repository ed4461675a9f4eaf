#pragma once
// The settings store over settings.json, and the gateway's live settings map.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>

namespace zovik {

using Json = nlohmann::ordered_json;

// Flags are read by truthiness: false, null, 0, "", [] and {} are off; everything else is on.
bool truthy(const Json& v);

class ConfigManager {
public:
    explicit ConfigManager(std::filesystem::path settings_path = {});  // empty: SETTINGS_FILE_PATH

    Json load();
    bool save();
    Json get(const std::string& key, const Json& fallback = nullptr) const;
    void set(const std::string& key, const Json& value, bool auto_save = true);
    bool update(const Json& values, bool auto_save = true);
    Json reset_to_defaults();
    void _ensure_output_dirs();

    static Json defaults();  // every key in table order

    std::filesystem::path settings_path;
    Json settings;  // the settings map (an ordered JSON object)
    // True when the last load found a file it could not read and fell back to the defaults;
    // callers that refresh a map they already hold keep theirs then.
    bool load_failed = false;
};

Json sanitize_setting(const std::string& key, const Json& value);

// The gateway's live settings map, shared by reference between services. One mutex guards every
// access; readers take copies.
class LiveSettings {
public:
    explicit LiveSettings(Json initial = Json::object()) : map_(std::move(initial)) {}
    Json snapshot() const {
        std::lock_guard lock(mutex_);
        return map_;
    }
    Json get(const std::string& key, const Json& fallback = nullptr) const {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        return it == map_.end() ? fallback : *it;
    }
    bool flag(const std::string& key, bool fallback) const {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        return it == map_.end() ? fallback : truthy(*it);
    }
    void set(const std::string& key, Json value) {
        std::lock_guard lock(mutex_);
        map_[key] = std::move(value);
    }
    // Writes every key of `values` into the map (keys not in `values` stay).
    void merge(const Json& values) {
        std::lock_guard lock(mutex_);
        for (auto it = values.begin(); it != values.end(); ++it) map_[it.key()] = it.value();
    }

private:
    mutable std::mutex mutex_;
    Json map_;
};

}  // namespace zovik
