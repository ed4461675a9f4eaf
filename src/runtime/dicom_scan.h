#pragma once
// A structure check of an encoded DICOM data set that runs before any recursive parser sees it.
// DCMTK reads sequences by recursion, so a data set nested a few thousand levels deep overflows
// the reading thread's stack. This scanner walks the same encoding with an explicit stack,
// counting sequence levels and elements, and never builds anything: a data set it accepts has a
// bounded depth for every recursive reader, copier and destructor that comes after it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zovik::dicom {

enum class Encoding { ExplicitLittle, ImplicitLittle, ExplicitBig };

// What the data dictionary says about a tag; the scanner itself knows no dictionary.
enum class TagKind { Sequence, NotSequence, Unknown };
using TagKindLookup = std::function<TagKind(std::uint16_t group, std::uint16_t element)>;

struct ScanLimits {
    int max_sequence_depth = 64;         // far beyond any real print (they use two or three)
    std::size_t max_elements = 1000000;  // elements and items together
};

// Truncated: the bytes end inside the structure. Everything before the end passed the check and
// nothing follows it, so a parser may be left to report the short input in its own words.
enum class ScanStatus { Ok, TooDeep, TooManyElements, Malformed, Truncated };

struct ScanResult {
    ScanStatus status = ScanStatus::Ok;
    std::string message;  // empty when Ok
    int depth = 0;        // deepest sequence level met
    std::size_t elements = 0;
    bool ok() const { return status == ScanStatus::Ok; }
    // Whether a recursive parser may be given the bytes.
    bool parse_safe() const { return ok() || status == ScanStatus::Truncated; }
};

// A forward-only stream of bytes.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes into out; 0 only at the end.
    virtual std::size_t read(unsigned char* out, std::size_t n) = 0;
    // Skips n bytes; returns how many were skipped (fewer only at the end).
    virtual std::uint64_t skip(std::uint64_t n);
};

// A file, read in order; large values (pixel data) are skipped by seeking, not read.
class FileSource : public ByteSource {
  public:
    explicit FileSource(const std::filesystem::path& file);
    ~FileSource() override;
    bool is_open() const;
    std::size_t read(unsigned char* out, std::size_t n) override;
    std::uint64_t skip(std::uint64_t n) override;

  private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
};

class MemorySource : public ByteSource {
  public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::size_t read(unsigned char* out, std::size_t n) override;
    std::uint64_t skip(std::uint64_t n) override;

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Scans one data set (no preamble, no meta group) encoded as `encoding` up to the end of the
// source. `lookup` tells, for implicit VR, which tags DCMTK reads as sequences.
ScanResult scan_dataset(ByteSource& source, Encoding encoding, const TagKindLookup& lookup,
                        const ScanLimits& limits = {});

// Scans a DICOM file's bytes: the optional 128-byte preamble with "DICM" and its meta group, then
// the data set in the meta group's transfer syntax (guessed from the first bytes when there is
// no meta group, as DCMTK does). `inflate` wraps the rest of the source for the deflated
// transfer syntax; without it such a file is reported as Malformed.
using InflateWrapper = std::function<std::unique_ptr<ByteSource>(ByteSource& deflated)>;
ScanResult scan_file_bytes(ByteSource& source, const TagKindLookup& lookup,
                           const InflateWrapper& inflate, const ScanLimits& limits = {});

// The encoding of an uncompressed or encapsulated transfer syntax UID; Explicit Little for any
// UID it does not know (every compressed syntax is explicit little endian).
Encoding encoding_of_transfer_syntax(std::string_view uid);

}  // namespace zovik::dicom
