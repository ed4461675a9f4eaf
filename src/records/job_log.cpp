/*
 * Translates a conversion result and the counters of its dispatch into a row of the jobs database.
 * A job is either logged once with its outcome, or queued by log_conversion_pending and completed
 * later by log_dispatch_outcome under the id the first call returned. All three go through job_of,
 * so status and send counts follow one rule, and each opens a JobsDB of its own for the call.
 */
#include "records/job_log.h"

#include "records/delivery_state.h"

namespace zovik {

namespace {

// The row of one conversion and its dispatch, as log_conversion_and_dispatch writes it.
NewJob job_of(const ConversionResult& conversion, const std::optional<DispatchStats>& stats,
              const std::string& source_file) {
    // Without stats every counter is 0, so a good conversion comes out as "converted".
    const DispatchStats s = stats.value_or(DispatchStats{});
    // A channel whose count is 0 but whose JPG or PDF flag is set counts as one send; a non-zero
    // count stands as it is.
    const auto count = [](int sent, int jpg_flag, int pdf_flag) {
        return (sent == 0 && (jpg_flag != 0 || pdf_flag != 0)) ? 1 : sent;
    };
    const int whatsapp_sent = count(s.whatsapp_sent, s.jpg_sent_whatsapp, s.pdf_sent_whatsapp);
    const int telegram_sent = count(s.telegram_sent, s.jpg_sent_telegram, s.pdf_sent_telegram);

    // A failed conversion outranks any send. After a good one, a single send on either channel
    // gives "sent" even with errors: errors 1 and whatsapp_sent 2 is "sent", errors 1 and no sends
    // is "send_failed".
    std::string status = (whatsapp_sent != 0 || telegram_sent != 0) ? "sent" : "converted";
    const bool converted_ok = conversion.status == "ok";
    if (!converted_ok) {
        status = conversion.status.empty() ? "error" : conversion.status;
    } else if (s.errors != 0 && whatsapp_sent == 0 && telegram_sent == 0) {
        status = "send_failed";
    }

    NewJob job;
    job.patient_name = conversion.patient_name.value_or("");
    job.patient_id = conversion.patient_id.value_or("");
    job.study_date = conversion.study_date.value_or("");
    job.study_time = conversion.study_time.value_or("");
    job.dicom_path = source_file.empty() ? conversion.source_file : source_file;
    job.jpg_path = conversion.jpg.value_or("");
    job.pdf_path = conversion.pdf.value_or("");
    job.status = status;
    job.jpg_sent_whatsapp = s.jpg_sent_whatsapp;
    job.pdf_sent_whatsapp = s.pdf_sent_whatsapp;
    job.jpg_sent_telegram = s.jpg_sent_telegram;
    job.pdf_sent_telegram = s.pdf_sent_telegram;
    job.whatsapp_sent = whatsapp_sent;
    job.telegram_sent = telegram_sent;
    // Set from the conversion alone; the office printer has its own column, office_print.
    job.printed = converted_ok ? 1 : 0;
    job.error_message = conversion.message;
    job.message = conversion.message;
    job.source_file = source_file;
    return job;
}

}  // namespace

std::int64_t log_conversion_and_dispatch(const ConversionResult& conversion,
                                         const std::optional<DispatchStats>& stats,
                                         const std::string& source_file,
                                         const std::filesystem::path& db_path) {
    return JobsDB(db_path).add_job(job_of(conversion, stats, source_file));
}

std::int64_t log_conversion_pending(const ConversionResult& conversion,
                                    const std::string& source_file,
                                    const std::filesystem::path& db_path, bool print) {
    NewJob job = job_of(conversion, std::nullopt, source_file);
    // Only a good conversion is queued. Any other keeps the status job_of gave it, and its empty
    // office_print keeps it out of office_prints_due.
    if (conversion.status == "ok") job.status = "pending";
    if (conversion.status == "ok") {
        job.office_print = print ? "pending" : "off";
        // A queued row always carries its delivery record; a pending row without one was left by
        // a version that kept none, and its sends cannot be confirmed.
        job.delivery_state = DeliveryState{}.dump();
    }
    return JobsDB(db_path).add_job(job);
}

bool log_dispatch_outcome(std::int64_t job_id, const ConversionResult& conversion,
                          const std::optional<DispatchStats>& stats,
                          const std::filesystem::path& db_path) {
    // The empty source file does no harm, as no path is among the fields updated below. Paths,
    // messages, printed and delivery_state keep what the row already holds.
    const NewJob job = job_of(conversion, stats, "");
    return JobsDB(db_path).update_job(job_id, {{"status", job.status},
                                               {"jpg_sent_whatsapp", job.jpg_sent_whatsapp},
                                               {"pdf_sent_whatsapp", job.pdf_sent_whatsapp},
                                               {"jpg_sent_telegram", job.jpg_sent_telegram},
                                               {"pdf_sent_telegram", job.pdf_sent_telegram},
                                               {"whatsapp_sent", job.whatsapp_sent},
                                               {"telegram_sent", job.telegram_sent}});
}

}  // namespace zovik
