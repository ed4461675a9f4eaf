#pragma once
// The value rules shared by settings, contacts, Telegram, jobs and the panel. Every rule takes any
// JSON value; "its text" is the value as text, where null, false, 0 and "" give "".
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace zovik {

std::string value_text(const nlohmann::ordered_json& value);

std::string sanitize_text(const nlohmann::ordered_json& value, std::size_t max_len = 200);
std::string sanitize_contact_name(const nlohmann::ordered_json& value);
std::string sanitize_caption(const nlohmann::ordered_json& value);
std::string sanitize_telegram_chat(const nlohmann::ordered_json& value);
std::string sanitize_telegram_token(const nlohmann::ordered_json& value);
std::string sanitize_ae_title(const nlohmann::ordered_json& value, const std::string& fallback = "ZOVIK_SCP");
std::optional<int> sanitize_port(const nlohmann::ordered_json& value, std::optional<int> fallback = std::nullopt);
int sanitize_jpg_quality(const nlohmann::ordered_json& value, int fallback = 95);
std::string sanitize_folder(const nlohmann::ordered_json& value);
std::string sanitize_printer(const nlohmann::ordered_json& value);
std::optional<std::chrono::year_month_day> parse_iso_date(const nlohmann::ordered_json& value);

}  // namespace zovik
