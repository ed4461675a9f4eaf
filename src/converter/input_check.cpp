/*
 * Scans a DICOM file's structure as a stream and turns the scan result into a refusal message or
 * nothing. The scanner pulls bytes from the file and is given two helpers: a dictionary lookup
 * that tells sequences from other tags, and a wrapper that inflates a deflated data set on demand.
 */
#include "converter/input_check.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace zovik {

namespace {


// Raw deflate (no zlib header), as the deflated transfer syntax stores the data set. Inflated
// bytes are produced as the scanner asks for them, so a small file that inflates to gigabytes
// costs time, never memory.
class InflateSource : public dicom::ByteSource {
  public:
    explicit InflateSource(dicom::ByteSource& deflated) : deflated_(deflated) {
        // Negative window bits tell zlib to expect raw deflate data without a header or checksum.
        ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    }
    ~InflateSource() override {
        if (ok_) inflateEnd(&stream_);
    }
    // A copy would share zlib's internal state, and both destructors would end it.
    InflateSource(const InflateSource&) = delete;
    InflateSource& operator=(const InflateSource&) = delete;

    std::size_t read(unsigned char* out, std::size_t n) override {
        if (!ok_ || done_) return 0;
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(n);
        // One inflate call may consume input without producing output, so the loop runs until at
        // least one byte is out. A read can therefore return fewer than n bytes, while 0 marks the
        // end.
        while (stream_.avail_out == n) {
            if (stream_.avail_in == 0) {
                stream_.avail_in = static_cast<uInt>(deflated_.read(input_, sizeof input_));
                stream_.next_in = input_;
                if (stream_.avail_in == 0) {
                    done_ = true;
                    break;
                }
            }
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress was possible, so the loop goes on to fetch input.
            // Corrupt data ends the stream just as a normal end does, and bytes already produced
            // are still returned.
            if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) {
                done_ = true;
                break;
            }
        }
        return n - stream_.avail_out;
    }

  private:
    dicom::ByteSource& deflated_;
    z_stream stream_{};
    unsigned char input_[16384];
    bool ok_ = false;
    bool done_ = false;
};

}  // namespace

dicom::TagKind dicom_dictionary_kind(std::uint16_t group, std::uint16_t element) {
    const DcmEVR vr = DcmTag(DcmTagKey(group, element)).getEVR();
    if (vr == EVR_SQ) return dicom::TagKind::Sequence;
    // Tags whose type the dictionary cannot settle stay distinct from those known not to be
    // sequences.
    if (vr == EVR_UNKNOWN || vr == EVR_UN || vr == EVR_UNKNOWN2B) return dicom::TagKind::Unknown;
    return dicom::TagKind::NotSequence;
}

std::optional<std::string> check_dicom_file(const std::filesystem::path& file,
                                            const dicom::ScanLimits& limits) {
    dicom::FileSource source(file);
    if (!source.is_open()) return std::nullopt;
    // The wrapper keeps a reference to the deflated source, which must outlive it.
    const dicom::InflateWrapper inflate = [](dicom::ByteSource& deflated) {
        return std::unique_ptr<dicom::ByteSource>(std::make_unique<InflateSource>(deflated));
    };
    const dicom::ScanResult scan =
        dicom::scan_file_bytes(source, &dicom_dictionary_kind, inflate, limits);
    if (scan.parse_safe()) return std::nullopt;
    return scan.message;
}

}  // namespace zovik
