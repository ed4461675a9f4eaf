/*
 * Walks the structure of a DICOM data set without interpreting its values, counting elements and
 * measuring how deep sequences nest. scan_file_bytes passes over the preamble, takes the transfer
 * syntax from the meta group and hands what follows to a Scanner; scan_dataset goes there directly
 * with a known encoding. The Scanner keeps its own stack of open levels instead of recursing, so
 * deep nesting in the input does not grow the call stack. Bytes reach it through a Reader, whose
 * position is what lengths are measured against. The first failure sets the status and ends the
 * walk.
 */
#include "runtime/dicom_scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

namespace zovik::dicom {

namespace {

constexpr std::uint32_t UNDEFINED_LENGTH = 0xFFFFFFFFu;
constexpr std::uint64_t NO_END = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint16_t ITEM_GROUP = 0xFFFE;
constexpr std::uint16_t ITEM = 0xE000;
constexpr std::uint16_t ITEM_DELIMITATION = 0xE00D;
constexpr std::uint16_t SEQUENCE_DELIMITATION = 0xE0DD;
constexpr std::uint16_t PIXEL_GROUP = 0x7FE0;
constexpr std::uint16_t PIXEL_DATA = 0x0010;

// A source with a small look-ahead and a byte position.
class Reader {
  public:
    explicit Reader(ByteSource& source) : source_(source) {}

    std::uint64_t pos() const { return pos_; }

    // Empties the look-ahead before asking the source, and loops because a source may return fewer
    // bytes than requested. On false the bytes that were there are still consumed and counted in
    // the position.
    bool read(unsigned char* out, std::size_t n) {
        std::size_t taken = std::min(n, ahead_.size());
        std::memcpy(out, ahead_.data(), taken);
        ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(taken));
        while (taken < n) {
            const std::size_t got = source_.read(out + taken, n - taken);
            if (got == 0) break;
            taken += got;
        }
        pos_ += taken;
        return taken == n;
    }

    // Reads what is at hand, up to n bytes; 0 only at the end.
    std::size_t read_some(unsigned char* out, std::size_t n) {
        if (ahead_.empty()) {
            const std::size_t got = source_.read(out, n);
            pos_ += got;
            return got;
        }
        // Never asks for more than the look-ahead holds, so this read cannot fail; the source
        // itself is used again from the next call.
        const std::size_t taken = std::min(n, ahead_.size());
        return read(out, taken) ? taken : 0;
    }

    // Leaves the position alone. Bytes gathered before a failed peek stay in the look-ahead: on a
    // 10-byte input a peek of 132 fails, yet a following peek of 4 or a read still starts at the
    // first byte.
    bool peek(unsigned char* out, std::size_t n) {
        while (ahead_.size() < n) {
            unsigned char buffer[16];
            const std::size_t got =
                source_.read(buffer, std::min(sizeof buffer, n - ahead_.size()));
            if (got == 0) return false;
            ahead_.insert(ahead_.end(), buffer, buffer + got);
        }
        std::memcpy(out, ahead_.data(), n);
        return true;
    }

    bool at_end() {
        unsigned char c;
        return !peek(&c, 1);
    }

    // A short skip returns false with the position moved by what was really passed, so a value cut
    // off by the end of the input is noticed.
    bool skip(std::uint64_t n) {
        const std::size_t taken =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, ahead_.size()));
        ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(taken));
        std::uint64_t done = taken;
        if (done < n) done += source_.skip(n - done);
        pos_ += done;
        return done == n;
    }

  private:
    ByteSource& source_;
    std::vector<unsigned char> ahead_;
    std::uint64_t pos_ = 0;
};

bool big(Encoding e) { return e == Encoding::ExplicitBig; }

// The bytes 08 00 give 0x0008 in little endian and 0x0800 in big endian.
std::uint16_t u16(const unsigned char* p, bool big_endian) {
    return big_endian ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                      : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

std::uint32_t u32(const unsigned char* p, bool big_endian) {
    // Each shifted byte is widened first; shifting a promoted int by 24 could run into its sign
    // bit.
    return big_endian ? std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                            std::uint32_t{p[2]} << 8 | p[3]
                      : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                            std::uint32_t{p[1]} << 8 | p[0];
}

// The value representations of the standard; any other pair of letters is not explicit VR.
constexpr std::array<const char*, 34> KNOWN_VRS = {
    "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT",
    "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
    "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
// Those with a 32-bit length after two reserved bytes.
constexpr std::array<const char*, 13> LONG_VRS = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                  "SV", "UC", "UN", "UR", "UT", "UV"};

template <std::size_t N>
bool among(const unsigned char* vr, const std::array<const char*, N>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const char* v) { return vr[0] == v[0] && vr[1] == v[1]; });
}

bool is_vr(const unsigned char* vr, const char* name) {
    return vr[0] == name[0] && vr[1] == name[1];
}

// One open level of the walk. The end is an absolute byte position, not a remaining count, so
// nothing needs adjusting as bytes are consumed. The encoding is held per level because a UN value
// can switch to implicit little endian for its contents, and the outer encoding applies again once
// that level is popped.
struct Frame {
    enum Kind { Root, Sequence, Item, Fragments } kind;
    std::uint64_t end;  // NO_END: undefined length (ends with a delimiter, or the stream for Root)
    Encoding encoding;
};

// Good for one run, since the stack and result are not reset. The reader, lookup and limits are
// held by reference and must outlive it.
class Scanner {
  public:
    Scanner(Reader& reader, const TagKindLookup& lookup, const ScanLimits& limits)
        : in_(reader), lookup_(lookup), limits_(limits) {}

    ScanResult run(Encoding encoding) {
        stack_.push_back({Frame::Root, NO_END, encoding});
        while (!stack_.empty() && result_.ok()) step();
        return result_;
    }

  private:
    void fail(ScanStatus status, std::string message) {
        // The position reported is where reading stopped, which can lie after the header of the
        // element at fault.
        result_.status = status;
        result_.message = std::move(message) + " at byte " + std::to_string(in_.pos());
    }

    bool count_element() {
        // With a limit of 100 the hundredth element passes and the next one fails. Item tags and
        // delimiters count too, because step() calls this before it looks at the tag, so a long
        // run of empty items also reaches the limit.
        if (++result_.elements > limits_.max_elements) {
            fail(ScanStatus::TooManyElements,
                 "more than " + std::to_string(limits_.max_elements) + " elements");
            return false;
        }
        return true;
    }

    // A child that ends after its parent is a broken length.
    bool fits(std::uint64_t child_end) {
        // In a sequence ending at byte 100, an item ending at 100 fits and one ending at 120 does
        // not. The parent is the top of the stack, so this must run before the child is pushed.
        const Frame& parent = stack_.back();
        if (parent.end != NO_END && child_end > parent.end) {
            fail(ScanStatus::Malformed, "a length runs past its enclosing item or sequence");
            return false;
        }
        return true;
    }

    // Call this once the header is read, when the position is the first byte of the value: at 200
    // a length of 50 ends at 250. The sum is 64-bit, so a large length does not wrap.
    std::uint64_t end_of(std::uint32_t length) {
        return length == UNDEFINED_LENGTH ? NO_END : in_.pos() + length;
    }

    // Closes one level or handles one tag per call. Levels that end on the same byte are therefore
    // closed by successive calls, innermost first.
    void step() {
        Frame& f = stack_.back();
        if (f.end != NO_END && in_.pos() >= f.end) {
            stack_.pop_back();
            return;
        }
        // The root alone may end with the input. An open item or sequence of undefined length goes
        // on to the read below and is reported as truncated.
        if (f.kind == Frame::Root && f.end == NO_END && in_.at_end()) {
            stack_.pop_back();
            return;
        }
        unsigned char tag[4];
        if (!in_.read(tag, 4)) return fail(ScanStatus::Truncated, "truncated data set");
        if (!count_element()) return;
        const bool be = big(f.encoding);
        const std::uint16_t group = u16(tag, be);
        const std::uint16_t element = u16(tag + 2, be);
        if (f.kind == Frame::Sequence || f.kind == Frame::Fragments)
            return in_sequence(group, element);
        // Item and delimiter tags carry no value representation even in explicit encodings, so the
        // 32-bit length follows the tag directly.
        if (group == ITEM_GROUP) {
            unsigned char len[4];
            if (!in_.read(len, 4)) return fail(ScanStatus::Truncated, "truncated data set");
            // This delimiter closes just an item of undefined length; one of defined length ends
            // by position, so a delimiter inside it is an error.
            if (element == ITEM_DELIMITATION && f.kind == Frame::Item && f.end == NO_END) {
                stack_.pop_back();
                return;
            }
            return fail(ScanStatus::Malformed, "an item tag outside a sequence");
        }
        data_element(group, element);
    }

    void in_sequence(std::uint16_t group, std::uint16_t element) {
        // A copy, because pushing to or popping from the stack would leave a reference dangling.
        const Frame f = stack_.back();
        unsigned char len_bytes[4];
        if (!in_.read(len_bytes, 4)) return fail(ScanStatus::Truncated, "truncated sequence");
        const std::uint32_t length = u32(len_bytes, big(f.encoding));
        if (group == ITEM_GROUP && element == SEQUENCE_DELIMITATION) {
            if (f.end != NO_END)
                return fail(ScanStatus::Malformed, "a delimiter in a sequence of defined length");
            stack_.pop_back();
            return;
        }
        if (group != ITEM_GROUP || element != ITEM)
            return fail(ScanStatus::Malformed, "a sequence holds something other than items");
        // Fragments are passed over whole and never opened as items, so compressed image bytes are
        // not mistaken for elements.
        if (f.kind == Frame::Fragments) {
            if (length == UNDEFINED_LENGTH)
                return fail(ScanStatus::Malformed, "a pixel fragment of undefined length");
            if (!fits(in_.pos() + length)) return;
            if (!in_.skip(length)) return fail(ScanStatus::Truncated, "truncated pixel fragment");
            return;
        }
        if (length != UNDEFINED_LENGTH && !fits(in_.pos() + length)) return;
        stack_.push_back({Frame::Item, end_of(length), f.encoding});
    }

    int sequence_depth() const {
        // Items do not add to the depth: Root, Sequence, Item, Sequence counts as 2. Counting from
        // the stack each time means there is no separate counter to keep in step with pushes and
        // pops.
        return static_cast<int>(std::count_if(stack_.begin(), stack_.end(), [](const Frame& fr) {
            return fr.kind == Frame::Sequence;
        }));
    }

    void open_sequence(std::uint32_t length, Encoding encoding) {
        // The depth the new sequence would have, tested before it is pushed: with a limit of 10
        // the tenth level opens and the eleventh fails.
        const int depth = sequence_depth() + 1;
        if (depth > limits_.max_sequence_depth) {
            return fail(ScanStatus::TooDeep, "sequences nested deeper than " +
                                                 std::to_string(limits_.max_sequence_depth) +
                                                 " levels");
        }
        result_.depth = std::max(result_.depth, depth);
        if (length != UNDEFINED_LENGTH && !fits(in_.pos() + length)) return;
        stack_.push_back({Frame::Sequence, end_of(length), encoding});
    }

    // A defined-length value the dictionary cannot place: DCMTK may read it as a sequence when
    // it holds items, so it is scanned as one when it begins with an item tag.
    bool starts_with_item(Encoding encoding, std::uint32_t length) {
        // An item header is a 4-byte tag and a 4-byte length, so a shorter value cannot hold one.
        if (length < 8) return false;
        unsigned char head[4];
        // Peeking leaves the position at the start of the value, so the sequence scan that may
        // follow reads this same item tag again.
        if (!in_.peek(head, 4)) return false;
        const bool be = big(encoding);
        return u16(head, be) == ITEM_GROUP && u16(head + 2, be) == ITEM;
    }

    void data_element(std::uint16_t group, std::uint16_t element) {
        const Frame f = stack_.back();
        const bool be = big(f.encoding);
        const bool pixel_data = group == PIXEL_GROUP && element == PIXEL_DATA;
        std::uint32_t length = 0;
        TagKind kind = TagKind::NotSequence;
        Encoding child_encoding = f.encoding;
        // Implicit encoding stores no value representation: the length is always 32 bits and the
        // lookup has to say whether the tag is a sequence. Without a lookup the tag is Unknown and
        // its first bytes decide.
        if (f.encoding == Encoding::ImplicitLittle) {
            unsigned char len[4];
            if (!in_.read(len, 4)) return fail(ScanStatus::Truncated, "truncated element header");
            length = u32(len, be);
            kind = lookup_ ? lookup_(group, element) : TagKind::Unknown;
        } else {
            unsigned char vr[2];
            if (!in_.read(vr, 2)) return fail(ScanStatus::Truncated, "truncated element header");
            // The representation determines how wide the length field is, so with an unknown one
            // the next element could not be found.
            if (!among(vr, KNOWN_VRS))
                return fail(ScanStatus::Malformed, "an unknown value representation");
            if (among(vr, LONG_VRS)) {
                unsigned char len[6];
                if (!in_.read(len, 6))
                    return fail(ScanStatus::Truncated, "truncated element header");
                // The first two of these six bytes are reserved; the length is in the last four.
                length = u32(len + 2, be);
            } else {
                // A 16-bit length is at most 65535, so this short form can never be taken for an
                // undefined length.
                unsigned char len[2];
                if (!in_.read(len, 2))
                    return fail(ScanStatus::Truncated, "truncated element header");
                length = u16(len, be);
            }
            if (is_vr(vr, "SQ")) {
                kind = TagKind::Sequence;
            } else if (is_vr(vr, "UN")) {
                // DCMTK reads UN of undefined length as an implicit little endian sequence.
                kind = lookup_ ? lookup_(group, element) : TagKind::Unknown;
                // For UN, a lookup answer of "not a sequence" does not settle the matter; it
                // becomes Unknown so that the first bytes of the value are examined.
                if (kind == TagKind::NotSequence) kind = TagKind::Unknown;
                // Affects just the contents, both for the item test and for a sequence opened from
                // them. The length above was already read in the surrounding byte order.
                child_encoding = Encoding::ImplicitLittle;
            }
        }
        if (length == UNDEFINED_LENGTH) {
            // Encapsulated pixel data: fragments, which no parser reads as data sets. Any other
            // value of undefined length is taken for a sequence, as the most a parser can make
            // of it.
            if (pixel_data) {
                stack_.push_back({Frame::Fragments, NO_END, f.encoding});
                return;
            }
            return open_sequence(length, child_encoding);
        }
        // A tag known to be a sequence is opened whatever it begins with, and in_sequence rejects
        // contents that are not items. Pixel data of defined length is exempt from the guess,
        // since image bytes could happen to look like an item tag.
        if (kind == TagKind::Sequence ||
            (kind == TagKind::Unknown && !pixel_data && starts_with_item(child_encoding, length))) {
            return open_sequence(length, child_encoding);
        }
        // Checked before skipping, so a length that overruns its parent is reported as malformed,
        // not as truncated.
        if (!fits(in_.pos() + length)) return;
        if (!in_.skip(length)) return fail(ScanStatus::Truncated, "truncated element value");
    }

    Reader& in_;
    const TagKindLookup& lookup_;
    const ScanLimits& limits_;
    std::vector<Frame> stack_;
    ScanResult result_;
};

// The representation follows the 4-byte tag, so the caller must supply at least 6 bytes.
bool is_explicit_vr_at(const unsigned char* header) { return among(header + 4, KNOWN_VRS); }

// DCMTK's guess for a data set without meta information: explicit VR when the bytes after the
// first tag are a value representation; the byte order whose first group number is smaller.
Encoding guess_encoding(Reader& in) {
    unsigned char head[6];
    // Fewer than 6 bytes cannot be judged, so the choice is left at implicit and the Scanner
    // decides: empty input ends normally, a partial header is truncated.
    if (!in.peek(head, 6)) return Encoding::ImplicitLittle;
    // The bytes 08 00 read as 2048 in big endian and 8 in little endian, so little endian wins; 00
    // 08 gives the reverse. Equal readings count as little endian.
    const bool big_endian = u16(head, true) < u16(head, false);
    if (!is_explicit_vr_at(head)) return Encoding::ImplicitLittle;
    return big_endian ? Encoding::ExplicitBig : Encoding::ExplicitLittle;
}

// The longest UID the standard allows. A longer value is skipped, which leaves the transfer syntax
// empty and the encoding to be guessed.
constexpr std::size_t MAX_UID_LENGTH = 64;

// Reads the meta group (explicit VR little endian, group 0002) and returns the transfer syntax
// it names, empty when none. The group ends at its group length when it has one, else at the
// first element of another group, as DCMTK reads it.
bool read_meta(Reader& in, std::string& transfer_syntax, ScanResult& result,
               const ScanLimits& limits) {
    std::uint64_t end = NO_END;
    for (;;) {
        if (end != NO_END && in.pos() >= end) return true;
        unsigned char head[8];
        // Too few bytes for another header is not an error here; what remains is left for the data
        // set scan to judge.
        if (!in.peek(head, 6)) return true;
        if (u16(head, false) != 0x0002) return true;
        if (++result.elements > limits.max_elements) {
            result.status = ScanStatus::TooManyElements;
            result.message = "more than " + std::to_string(limits.max_elements) + " elements";
            return false;
        }
        // Cannot fail, as these six bytes were just peeked. Peeking first leaves the first element
        // of the next group unread for the caller.
        in.read(head, 6);
        const std::uint16_t element = u16(head + 2, false);
        std::uint32_t length = 0;
        // A sequence has no place in the meta group, and this loop does not descend into values,
        // so it is refused along with unknown representations.
        if (!among(head + 4, KNOWN_VRS) || is_vr(head + 4, "SQ")) {
            result.status = ScanStatus::Malformed;
            result.message = "a broken file meta information group";
            return false;
        }
        if (among(head + 4, LONG_VRS)) {
            unsigned char len[6];
            if (!in.read(len, 6)) break;
            length = u32(len + 2, false);
        } else {
            unsigned char len[2];
            if (!in.read(len, 2)) break;
            length = u16(len, false);
        }
        if (length == UNDEFINED_LENGTH) {
            result.status = ScanStatus::Malformed;
            result.message = "a broken file meta information group";
            return false;
        }
        if (element == 0x0000 && length == 4) {
            unsigned char value[4];
            if (!in.read(value, 4)) break;
            // The group length counts from the end of its own value. After a 132-byte preamble and
            // this 12-byte element the position is 144, so a value of 200 ends the group at 344.
            end = in.pos() + u32(value, false);
        } else if (element == 0x0010 && length <= MAX_UID_LENGTH) {
            // UIDs are padded to an even length: the 17 characters of 1.2.840.10008.1.2 arrive as
            // 18 bytes, and with the padding left on, the comparisons with known syntaxes would
            // fail.
            std::string uid(length, '\0');
            if (!in.read(reinterpret_cast<unsigned char*>(uid.data()), length)) break;
            while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
            transfer_syntax = uid;
        } else if (!in.skip(length)) {
            break;
        }
    }
    // Reached by the breaks above, each of which means that the input ended inside an element.
    result.status = ScanStatus::Truncated;
    result.message = "truncated file meta information group";
    return false;
}

}  // namespace

// The fallback for sources that cannot seek: reads and discards in blocks, so 10000 bytes take
// 4096, 4096 and 1808. A result below n means the source ended.
std::uint64_t ByteSource::skip(std::uint64_t n) {
    unsigned char buffer[4096];
    std::uint64_t done = 0;
    while (done < n) {
        const std::size_t got = read(
            buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, n - done)));
        if (got == 0) break;
        done += got;
    }
    return done;
}

std::size_t MemorySource::read(unsigned char* out, std::size_t n) {
    const std::size_t taken = std::min(n, bytes_.size() - pos_);
    std::memcpy(out, bytes_.data() + pos_, taken);
    pos_ += taken;
    return taken;
}

std::uint64_t MemorySource::skip(std::uint64_t n) {
    // The clamp happens in 64 bits before the cast, so a large n is not cut down to a wrong small
    // value where size_t is 32 bits.
    const std::size_t taken =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - pos_));
    pos_ += taken;
    return taken;
}

// Other syntaxes, including the compressed image ones, carry their data set in explicit little
// endian. An empty UID would land there too, so scan_file_bytes guesses the encoding in that case
// instead of calling this.
Encoding encoding_of_transfer_syntax(std::string_view uid) {
    if (uid == "1.2.840.10008.1.2") return Encoding::ImplicitLittle;
    if (uid == "1.2.840.10008.1.2.2") return Encoding::ExplicitBig;
    return Encoding::ExplicitLittle;
}

ScanResult scan_dataset(ByteSource& source, Encoding encoding, const TagKindLookup& lookup,
                        const ScanLimits& limits) {
    // Expects the source to start at the first element: no preamble or meta group is looked for,
    // and the encoding is taken as given.
    Reader reader(source);
    return Scanner(reader, lookup, limits).run(encoding);
}

ScanResult scan_file_bytes(ByteSource& source, const TagKindLookup& lookup,
                           const InflateWrapper& inflate, const ScanLimits& limits) {
    Reader in(source);
    unsigned char head[132];
    // Accepts the 128-byte preamble followed by DICM, or DICM right at the start. With neither,
    // scanning begins at byte 0, and the failed peeks have consumed nothing.
    if (in.peek(head, 132) && std::memcmp(head + 128, "DICM", 4) == 0) {
        in.skip(132);
    } else if (in.peek(head, 4) && std::memcmp(head, "DICM", 4) == 0) {
        in.skip(4);
    }
    ScanResult result;
    std::string transfer_syntax;
    if (in.peek(head, 6) && u16(head, false) == 0x0002 && is_explicit_vr_at(head)) {
        if (!read_meta(in, transfer_syntax, result, limits)) return result;
    }
    const std::size_t meta_elements = result.elements;
    ScanLimits rest = limits;
    // The meta group and the data set share one allowance: with a limit of 1000 and 12 meta
    // elements, 988 remain. The inner minimum keeps the subtraction from going below zero.
    rest.max_elements = limits.max_elements - std::min(limits.max_elements, meta_elements);

    // Adds the meta elements back, so the reported count covers the whole file.
    auto finish = [&](ScanResult r) {
        r.elements += meta_elements;
        return r;
    };
    if (transfer_syntax == "1.2.840.10008.1.2.1.99") {
        if (!inflate) {
            result.status = ScanStatus::Malformed;
            result.message = "a deflated data set cannot be checked";
            return result;
        }
        // The look-ahead of `in` may hold the first deflated bytes: hand them on first.
        class Rest : public ByteSource {
          public:
            explicit Rest(Reader& r) : r_(r) {}
            std::size_t read(unsigned char* out, std::size_t n) override {
                return r_.read_some(out, n);
            }

          private:
            Reader& r_;
        } rest_source(in);
        std::unique_ptr<ByteSource> inflated = inflate(rest_source);
        // This Reader counts from 0 in the inflated data, so a byte position in a failure message
        // refers to that data and not to the file.
        Reader inner(*inflated);
        return finish(Scanner(inner, lookup, rest).run(Encoding::ExplicitLittle));
    }
    const Encoding encoding =
        transfer_syntax.empty() ? guess_encoding(in) : encoding_of_transfer_syntax(transfer_syntax);
    return finish(Scanner(in, lookup, rest).run(encoding));
}

struct FileSource::Stream {
    std::ifstream in;
};

FileSource::FileSource(const std::filesystem::path& file)
    : stream_(std::make_unique<Stream>(Stream{std::ifstream(file, std::ios::binary)})) {
    // The error-code form does not throw when the size cannot be read. The size is then 0 and
    // skip() moves nowhere, so callers should test is_open() first.
    std::error_code ec;
    size_ = std::filesystem::file_size(file, ec);
    if (ec) size_ = 0;
}

// Defined here because Stream must be a complete type where its owner deletes it.
FileSource::~FileSource() = default;

bool FileSource::is_open() const { return stream_->in.is_open(); }

std::size_t FileSource::read(unsigned char* out, std::size_t n) {
    stream_->in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
    // A read that meets the end of the file still delivers the bytes before it, and gcount() tells
    // how many.
    const auto got = static_cast<std::size_t>(stream_->in.gcount());
    pos_ += got;
    return got;
}

std::uint64_t FileSource::skip(std::uint64_t n) {
    // Seeking past the end of a file can succeed, which would hide a truncated value, so the
    // distance is clamped to the known size: at 900 of 1000 bytes, a skip of 500 returns 100.
    const std::uint64_t k = std::min<std::uint64_t>(n, size_ > pos_ ? size_ - pos_ : 0);
    stream_->in.seekg(static_cast<std::streamoff>(pos_ + k));
    // After a failed seek the position is left unchanged and 0 is returned, which the Reader
    // treats as a short skip.
    if (!stream_->in) return 0;
    pos_ += k;
    return k;
}

}  // namespace zovik::dicom
