#pragma once
// Sends the result of one conversion to the default contact of each channel (WhatsApp, then
// Telegram), each file only when its setting is on, and counts what was delivered.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "converter/conversion_result.h"
#include "records/contacts_db.h"
#include "records/dispatch_stats.h"
#include "runtime/config.h"
#include "senders/telegram_inbox.h"
#include "senders/telegram_sender.h"
#include "senders/whatsapp_sender.h"

namespace zovik {

inline constexpr const char* DEFAULT_CAPTION_TEMPLATE =
    "ZOVIK DICOM Gateway - Patient {patient_name}";

struct DispatcherOptions {
    std::filesystem::path settings_path;  // empty: SETTINGS_FILE_PATH
};

// What one delivery step (one file to one channel) did.
struct DeliveryStepOutcome {
    int sent = 0;                      // contacts that got the file
    int recipients = 0;                // contacts the step had for it
    std::vector<std::string> reasons;  // why a send failed or could not be tried
};

// Steps by name: "whatsapp_jpg", "whatsapp_pdf", "telegram_jpg", "telegram_pdf", in this order.
struct DeliveryHooks {
    std::vector<std::string> done;  // steps already delivered: skipped
    // Before a step's first send; false skips this step and the ones after it.
    std::function<bool(const std::string& step)> before;
    std::function<void(const std::string& step, const DeliveryStepOutcome& outcome)> after;
};

class MessageDispatcher {
  public:
    // Absent telegram: a sender on `settings`; absent contacts_db: the default database.
    explicit MessageDispatcher(std::shared_ptr<LiveSettings> settings = nullptr,
                               std::shared_ptr<WhatsAppSender> whatsapp = nullptr,
                               std::shared_ptr<TelegramSender> telegram = nullptr,
                               std::shared_ptr<ContactsDB> contacts_db = nullptr,
                               DispatcherOptions options = {});

    DispatchStats dispatch_conversion(const ConversionResult& result,
                                      const DeliveryHooks& hooks = {});
    bool send_whatsapp_to(const std::string& address, const std::filesystem::path& file,
                          const std::string& caption = "");
    bool send_telegram_to(const std::string& address, const std::filesystem::path& file,
                          const std::string& caption = "", bool as_document = false);

    std::string _build_caption(const std::string& patient_id,
                               const std::string& patient_name) const;
    std::vector<Contact> _auto_contacts(const std::string& channel);
    void _reload_settings();
    int _send_whatsapp_file(const std::string& file, const std::string& caption);
    int _send_telegram_photo(const std::string& file, const std::string& caption);
    int _send_telegram_document(const std::string& file, const std::string& caption);

    std::shared_ptr<LiveSettings> settings;
    std::shared_ptr<WhatsAppSender> whatsapp;
    std::shared_ptr<TelegramSender> telegram;
    std::shared_ptr<ContactsDB> contacts;

  private:
    DeliveryStepOutcome send_whatsapp_step(const std::string& file, const std::string& caption);
    DeliveryStepOutcome send_telegram_step(const std::string& file, const std::string& caption,
                                           bool as_document);

    DispatcherOptions options_;
};

// Fills {patient_id} and {patient_name} in `tmpl`; "{{" and "}}" are literal braces. Absent when
// the template holds any other field or an unmatched brace.
std::optional<std::string> fill_caption_template(const std::string& tmpl,
                                                 const std::string& patient_id,
                                                 const std::string& patient_name);

}  // namespace zovik
