/*
 * Fills an existing jobs table with a repeatable month of test data. A fixed seed draws the
 * creation times, which are sorted first so that insertion order follows time, and the row index
 * alone decides the name, status and channel flags. The caller must have created the file and its
 * table. If an insert throws, the transaction rolls back and no rows remain.
 */
#pragma once
// `kJobs` jobs spread over March 2026 in one transaction: a quarter with an Arabic
// name, a tenth failed sends, a tenth pending, the rest sent through one or two channels.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

inline void seed_month(const std::filesystem::path& db_path, int kJobs) {
    SQLite::Database raw(db_path, SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(raw);
    SQLite::Statement ins(raw,
                          "INSERT INTO jobs (patient_name, patient_id, jpg_path, pdf_path, "
                          "status, printed, whatsapp_sent, telegram_sent, created_at, "
                          "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    std::mt19937 rng(7);
    std::vector<int> seconds(kJobs);
    for (int& s : seconds) s = std::uniform_int_distribution<int>(0, 31 * 86400 - 1)(rng);
    std::sort(seconds.begin(), seconds.end());
    for (int i = 0; i < kJobs; ++i) {
        const int s = seconds[i];
        // Second 90061 gives day 1 + 1 and a remainder of 3661, hence 2026-03-02T01:01:01. The
        // largest draw is the last second of the 31st.
        const std::string when =
            fmt::format("2026-03-{:02d}T{:02d}:{:02d}:{:02d}+00:00", 1 + s / 86400,
                        s % 86400 / 3600, s % 3600 / 60, s % 60);
        // Kinds 2 to 4 went through WhatsApp only and 5 to 9 through Telegram as well; 0 and 1
        // have neither flag.
        const int kind = i % 10;
        ins.bind(1, i % 4 == 0 ? std::string("أحمد إبراهيم") : fmt::format("Patient {}", i));
        ins.bind(2, fmt::format("P{:06d}", i));
        ins.bind(3, fmt::format("/out/image/{}.jpg", i));
        ins.bind(4, fmt::format("/out/pdf/{}.pdf", i));
        ins.bind(5, kind == 0 ? "send_failed" : (kind == 1 ? "pending" : "sent"));
        ins.bind(6, i % 2);
        ins.bind(7, kind >= 2 ? 1 : 0);
        ins.bind(8, kind >= 5 ? 1 : 0);
        ins.bind(9, when);
        ins.bind(10, when);
        ins.exec();
        // A stepped statement must be reset before it can be bound and run again.
        ins.reset();
    }
    tx.commit();
    }
