#include "ui/views/page_text.h"

#include <string_view>
#include <unordered_map>

namespace zovik::views {
namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

const Table& english() {
    static const Table table = {
        {"logs.title", "Job log"},
        {"logs.from", "From"},
        {"logs.to", "To"},
        {"logs.today", "Today"},
        {"logs.last7", "Last 7 days"},
        {"logs.last30", "Last 30 days"},
        {"logs.patient", "Patient"},
        {"logs.status", "Status"},
        {"logs.any_status", "Any status"},
        {"logs.empty", "No jobs in this date range."},
        {"logs.showing", "Showing {count} job(s) from {start} to {end}."},
        {"logs.files",
         "Files: {files}  ·  Printed: {printed}  ·  WhatsApp: {wa}  ·  Telegram: {tg}"},
        {"logs.yes", "yes"},
        {"logs.no", "no"},
        {"logs.reprint", "Reprint"},
        {"logs.send_wa", "Send WhatsApp"},
        {"logs.send_tg", "Send Telegram"},
        {"logs.open_jpg", "Open JPG"},
        {"logs.open_pdf", "Open PDF"},
        {"logs.open_folder", "Open folder"},
        {"logs.file_missing", "The file of this job is no longer there."},
        {"logs.open_failed", "The system could not open {path}."},
        {"logs.select_wa", "Select a WhatsApp contact"},
        {"logs.select_tg", "Select a Telegram contact"},
        {"logs.busy", "A send is already in progress."},
        {"logs.channel_unavailable", "This channel cannot send from the panel."},
        {"logs.sending_wa", "Sending via WhatsApp…"},
        {"logs.sending_tg", "Sending via Telegram…"},
        {"logs.printing", "Sending to the printer…"},
        {"logs.rate", "Too many requests. Wait a moment, then try again."},
        {"logs.tg_phone",
         "Telegram is not linked for this contact. Open @{bot} in Telegram, send /start, then try "
         "again."},
        {"logs.tg_empty", "Select a Telegram contact."},
        {"logs.tg_token", "Telegram is not configured."},
        {"logs.tg_chat", "Telegram chat not found."},
        {"logs.tg_timeout", "Telegram send timed out."},
        {"logs.tg_fail", "Telegram send failed."},
        {"dash.refresh", "Refresh"},
        {"dash.prints", "Prints"},
        {"dash.jpg", "JPG files"},
        {"dash.pdf", "PDF files"},
        {"dash.wa", "WhatsApp"},
        {"dash.tg", "Telegram"},
        {"set.printer", "Printer"},
        {"rep.title", "Reports"},
        {"rep.from", "From"},
        {"rep.to", "To"},
        {"rep.export", "Export PDF"},
        {"rep.jobs", "Jobs"},
        {"rep.failed", "Failed"},
        {"rep.chart", "Jobs per day"},
        {"rep.delivered", "Delivered"},
        {"rep.other", "Other"},
        {"rep.exporting", "Writing the report…"},
        {"rep.saved", "Report saved: {path}"},
        {"rep.open", "Open"},
        {"rep.export_failed", "The report could not be written: {error}"},
        {"help.title", "Support"},
        {"help.about",
         "ZOVIK DICOM Gateway receives DICOM Print jobs, saves JPG/PDF, prints, and sends to "
         "WhatsApp and Telegram."},
        {"help.contacts", "Support details"},
        {"help.product", "Product"},
        {"help.version", "Version"},
        {"help.build", "Build"},
        {"help.manufacturer", "Manufacturer"},
        {"help.email", "Support email"},
        {"help.web", "Website"},
        {"help.email_btn", "Email support"},
        {"help.web_btn", "Website"},
        {"help.open_manual", "Open user manual"},
        {"help.open_logs", "Open log folder"},
        {"help.open_data", "Open data folder"},
        {"help.manual", "User manual"},
        {"help.manual_missing", "User manual is not available."},
    };
    return table;
}

const Table& arabic() {
    static const Table table = {
        {"logs.title", "سجل المهام"},
        {"logs.from", "من"},
        {"logs.to", "إلى"},
        {"logs.today", "اليوم"},
        {"logs.last7", "آخر 7 أيام"},
        {"logs.last30", "آخر 30 يومًا"},
        {"logs.patient", "المريض"},
        {"logs.status", "الحالة"},
        {"logs.any_status", "كل الحالات"},
        {"logs.empty", "لا توجد مهام في هذا النطاق الزمني."},
        {"logs.showing", "عرض {count} مهمة من {start} إلى {end}."},
        {"logs.files", "الملفات: {files}  ·  طُبعت: {printed}  ·  واتساب: {wa}  ·  تيليجرام: {tg}"},
        {"logs.yes", "نعم"},
        {"logs.no", "لا"},
        {"logs.reprint", "إعادة الطباعة"},
        {"logs.send_wa", "إرسال واتساب"},
        {"logs.send_tg", "إرسال تيليجرام"},
        {"logs.open_jpg", "فتح JPG"},
        {"logs.open_pdf", "فتح PDF"},
        {"logs.open_folder", "فتح المجلد"},
        {"logs.file_missing", "ملف هذه المهمة لم يعد موجودًا."},
        {"logs.open_failed", "تعذّر على النظام فتح {path}."},
        {"logs.select_wa", "اختر جهة اتصال واتساب"},
        {"logs.select_tg", "اختر جهة اتصال تيليجرام"},
        {"logs.busy", "هناك عملية إرسال جارية بالفعل."},
        {"logs.channel_unavailable", "لا يمكن الإرسال عبر هذه القناة من لوحة التحكم."},
        {"logs.sending_wa", "جارٍ الإرسال عبر واتساب…"},
        {"logs.sending_tg", "جارٍ الإرسال عبر تيليجرام…"},
        {"logs.printing", "جارٍ الإرسال إلى الطابعة…"},
        {"logs.rate", "طلبات كثيرة جدًا. انتظر قليلًا ثم حاول مرة أخرى."},
        {"logs.tg_phone",
         "تيليجرام غير مرتبط بجهة الاتصال هذه. افتح @{bot} في تيليجرام وأرسل /start ثم حاول مرة "
         "أخرى."},
        {"logs.tg_empty", "اختر جهة اتصال تيليجرام."},
        {"logs.tg_token", "تيليجرام غير مُعدّ."},
        {"logs.tg_chat", "لم يتم العثور على محادثة تيليجرام."},
        {"logs.tg_timeout", "انتهت مهلة الإرسال عبر تيليجرام."},
        {"logs.tg_fail", "فشل الإرسال عبر تيليجرام."},
        {"dash.refresh", "تحديث"},
        {"dash.prints", "المطبوعات"},
        {"dash.jpg", "ملفات JPG"},
        {"dash.pdf", "ملفات PDF"},
        {"dash.wa", "واتساب"},
        {"dash.tg", "تيليجرام"},
        {"set.printer", "الطابعة"},
        {"rep.title", "التقارير"},
        {"rep.from", "من"},
        {"rep.to", "إلى"},
        {"rep.export", "تصدير PDF"},
        {"rep.jobs", "المهام"},
        {"rep.failed", "فاشلة"},
        {"rep.chart", "المهام في كل يوم"},
        {"rep.delivered", "تم التسليم"},
        {"rep.other", "أخرى"},
        {"rep.exporting", "جارٍ كتابة التقرير…"},
        {"rep.saved", "تم حفظ التقرير: {path}"},
        {"rep.open", "فتح"},
        {"rep.export_failed", "تعذّرت كتابة التقرير: {error}"},
        {"help.title", "الدعم"},
        {"help.about",
         "يستقبل ZOVIK DICOM Gateway مهام الطباعة DICOM، ويحفظها بصيغتي JPG/PDF، ويطبعها، "
         "ويرسلها عبر واتساب وتيليجرام."},
        {"help.contacts", "بيانات الدعم"},
        {"help.product", "المنتج"},
        {"help.version", "الإصدار"},
        {"help.build", "البناء"},
        {"help.manufacturer", "الشركة المصنّعة"},
        {"help.email", "بريد الدعم"},
        {"help.web", "الموقع"},
        {"help.email_btn", "مراسلة الدعم"},
        {"help.web_btn", "الموقع"},
        {"help.open_manual", "فتح دليل المستخدم"},
        {"help.open_logs", "فتح مجلد السجلات"},
        {"help.open_data", "فتح مجلد البيانات"},
        {"help.manual", "دليل المستخدم"},
        {"help.manual_missing", "دليل المستخدم غير متوفر."},
    };
    return table;
}

}  // namespace

std::string fill_args(std::string text, const TextArgs& args) {
    for (const auto& [name, value] : args) {
        const std::string mark = "{" + name + "}";
        for (auto pos = text.find(mark); pos != std::string::npos;
             pos = text.find(mark, pos + value.size()))
            text.replace(pos, mark.size(), value);
    }
    return text;
}

std::string page_text(const std::string& lang, const std::string& key, const TextArgs& args) {
    if (lang.starts_with("ar")) {
        if (const auto it = arabic().find(key); it != arabic().end())
            return fill_args(std::string(it->second), args);
    }
    if (const auto it = english().find(key); it != english().end())
        return fill_args(std::string(it->second), args);
    return key;
}

Translate page_translator(const std::string& lang) {
    return
        [lang](const std::string& key, const TextArgs& args) { return page_text(lang, key, args); };
}

}  // namespace zovik::views
