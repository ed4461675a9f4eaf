#pragma once
// The outcome of one dispatch: seven non-negative counters, always all present, in this order.
namespace zovik {

struct DispatchStats {
    int whatsapp_sent = 0;
    int telegram_sent = 0;
    int errors = 0;
    int jpg_sent_whatsapp = 0;
    int pdf_sent_whatsapp = 0;
    int jpg_sent_telegram = 0;
    int pdf_sent_telegram = 0;

    bool operator==(const DispatchStats&) const = default;
};

}  // namespace zovik
