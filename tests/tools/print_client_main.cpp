// zovik_print_client: plays a modality printing one film (or several at once) to a print SCP.
// Exits 0 only when every request of every session answered 0x0000.
#include <CLI/CLI.hpp>
#include <iostream>
#include <thread>
#include <vector>

#include "tools/print_client.h"

// Fills one PrintImage from the options, runs the sessions side by side with that same image, and
// prints the reports in session order once every thread has ended.
int main(int argc, char** argv) {
    CLI::App app{"Runs complete DICOM print sessions against a print SCP."};
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string calling_ae = "PRINT_SCU";
    std::string called_ae = "ZOVIK_SCP";
    int sessions = 1;
    zovik::testing::PrintImage image;
    app.add_option("--host", host, "SCP host")->capture_default_str();
    // The initial 0 is never used as a port: the option is required and the range check refuses 0.
    app.add_option("--port", port, "SCP port")->required()->check(CLI::Range(1, 65535));
    app.add_option("--calling-ae", calling_ae, "own AE title")->capture_default_str();
    app.add_option("--called-ae", called_ae, "SCP AE title")->capture_default_str();
    app.add_flag("--color", image.color, "RGB image (planar configuration 1) in a colour session");
    app.add_option("--rows", image.rows, "image rows")
        ->check(CLI::Range(1, 8192))
        ->capture_default_str();
    app.add_option("--columns", image.columns, "image columns")
        ->check(CLI::Range(1, 8192))
        ->capture_default_str();
    app.add_option("--bits-stored", image.bits_stored, "grayscale bits stored")
        ->check(CLI::Range(1, 16))
        ->capture_default_str();
    app.add_option("--patient-id", image.patient_id, "PatientID put into the image box N-SET");
    app.add_option("--patient-name", image.patient_name,
                   "PatientName (UTF-8) put into the image box N-SET");
    app.add_option("--sessions", sessions, "sessions run at the same time, one association each")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    // The option is negative while the field is positive, so the flag lands in a local and is
    // inverted after parsing.
    bool no_pixels = false;
    app.add_flag("--no-pixels", no_pixels, "never set the image box: the film has no image");
    app.add_flag("--abort-after-set", image.abort_after_set,
                 "abort the association right after the image box N-SET");
    app.add_option("--prints", image.prints, "N-ACTION Print requests on the film box")
        ->check(CLI::Range(1, 16))
        ->capture_default_str();
    // On a bad option or --help this macro returns from main itself, so no session starts.
    CLI11_PARSE(app, argc, argv);
    image.send_image = !no_pixels;

    // Sized before any thread starts and never resized, so each worker can hold a reference to its
    // own element and write it without a lock.
    std::vector<zovik::testing::SessionReport> reports(static_cast<std::size_t>(sessions));
    {
        // Leaving this block destroys the jthreads, which joins them. The loop below must stay
        // outside it, or it could read reports that are still being written.
        std::vector<std::jthread> workers;
        for (auto& report : reports) {
            workers.emplace_back([&] {
                report =
                    zovik::testing::run_print_session(host, port, image, calling_ae, called_ae);
            });
        }
    }
    bool all_ok = true;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto& report = reports[i];
        // Printed before the verdict is updated, so a failed session does not hide the details of
        // later ones.
        std::cout << "session " << i + 1 << "\n" << report.summary();
        std::cout << "film_session_uid=" << report.film_session_uid << "\n"
                  << "film_box_uid=" << report.film_box_uid << "\n"
                  << "image_box_uid=" << report.image_box_uid << "\n";
        all_ok = all_ok && report.all_success();
    }
    std::cout << (all_ok ? "result=ok" : "result=failed") << std::endl;
    return all_ok ? 0 : 1;
}
