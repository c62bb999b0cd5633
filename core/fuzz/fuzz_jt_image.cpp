// Fuzz target: `.jt` jump table images through flow::parse_image, the entry
// decoder and the upload packets of a jump table (awg::JumpPackets).
//
// The input is the file. parse_image reads the counter header and the entries
// up to and including the first END entry; the read entries must be the
// file's bytes in order (9 bytes each but a cut last one), END only in the
// last; a complete table rebuilt with build_image must begin with the bytes
// read. Every entry decodes and prints its fields as the table printer does
// (a cut one may refuse with Fault::Index). A file of 16 + 576k bytes cuts
// into upload packets that carry the file in order.
// seeds: jt_file
#include "fuzz.hpp"

#include <tarn/awg_upload.hpp>
#include <tarn/bytes.hpp>
#include <tarn/flowdeck.hpp>

namespace fl = tarn::flow;
namespace awg = tarn::awg;
using tarn::fuzz::Bytes;

namespace {

std::vector<Bytes> seeds() {
    // a two-branch program as the sequence compiler writes it
    std::vector<fl::Entry> entries{
        fl::make_entry(fl::idle_word(5), 2, 2),
        fl::make_entry(fl::loop_word(false, 1, 2, 2047), 64, 99),
        fl::make_entry(fl::kTrigWord, 7, 7),
        fl::make_entry(fl::fiber_word(1, 77), 103, 103),
        fl::make_entry(fl::jump_word(3, 2047), 0, 0),
        fl::check_entry(0, 0, 3, 1, 1, 7, 2047),
        fl::make_entry(fl::kEndWord, 105, 105),
        fl::nop_entry(200),
        fl::make_entry(fl::kEndWord, 0, 0),
    };
    std::vector<fl::EntryView> views;
    for (const auto& e : entries) views.push_back({e.data(), e.size()});
    std::vector<Bytes> out;
    out.push_back(fl::build_image({3, 7, 1, 1}, views, -1));
    out.push_back(fl::build_image({3, 7, 1, 1}, views, 6));
    std::vector<fl::EntryView> one{views.back()};
    out.push_back(fl::build_image({1, 1, 1, 1}, one, -1));
    return out;
}

void check_packets(const std::uint8_t* data, std::size_t n, bool rfsoc, unsigned channel) {
    if (awg::jump_length_problem(n)) return;  // the upload refuses the table
    const std::uint32_t bits = awg::channel_bits(rfsoc, channel, channel & 1);
    awg::JumpPackets packets(data, n, bits, 128);
    FUZZ_CHECK(packets.count() == (n == 0 ? 0 : (n - awg::kJumpHeader) / awg::kJumpBlock));
    std::size_t at = 0;
    for (std::size_t k = 0; k < packets.count(); ++k) {
        const auto& p = packets.packet(k);
        FUZZ_CHECK(p.size() == packets.size(k));
        const std::uint32_t word = packets.word(k);
        FUZZ_CHECK(p[0] == (word & 0xFF) && p[1] == ((word >> 8) & 0xFF));
        FUZZ_CHECK(at + p.size() - 2 <= n);
        FUZZ_CHECK(std::equal(p.begin() + 2, p.end(), data + at));
        at += p.size() - 2;
    }
    // whole blocks only: a header without a block (an empty list) sends nothing
    FUZZ_CHECK(at == (n < awg::kJumpHeader + awg::kJumpBlock ? 0 : n));
}

}  // namespace

TARN_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t n) {
    const Bytes file(input, input + n);  // exactly n bytes: ASan sees any read past them
    const std::uint8_t* data = file.data();
    fl::Parsed p = fl::parse_image(data, n);

    // counters: little-endian words of the header, cut by the end of the file
    for (std::size_t c = 0; c < fl::kHeaderCounters; ++c) {
        const std::size_t from = std::min<std::size_t>(4 * c, n);
        const std::size_t take = std::min<std::size_t>(4, n - from);
        FUZZ_CHECK(p.counters[c] == tarn::get_le(data + from, take));
    }
    FUZZ_CHECK(!p.entries.empty());
    std::size_t at = std::min<std::size_t>(16, n);
    for (std::size_t i = 0; i < p.entries.size(); ++i) {
        const Bytes& e = p.entries[i];
        const bool last = i + 1 == p.entries.size();
        FUZZ_CHECK(e.size() == fl::kEntrySize || (last && !p.complete));
        FUZZ_CHECK(at + e.size() <= n && std::equal(e.begin(), e.end(), data + at));
        at += e.size();
        const bool is_end = e.size() == fl::kEntrySize && (e[6] & 0x0F) == fl::kEnd;
        FUZZ_CHECK(is_end == (last && p.complete));
        // the table printer's readings of an entry
        try {
            std::string text = fl::entry_word_text(e.data(), e.size());
            FUZZ_CHECK(!text.empty());
            FUZZ_CHECK(e.size() == fl::kEntrySize || e.size() > 6);
            FUZZ_CHECK(e.size() < fl::kEntrySize || (text == "END") == is_end);
        } catch (const fl::Error& err) {
            FUZZ_CHECK(err.fault == fl::Fault::Index && e.size() < fl::kEntrySize);
        }
        try {
            // the printed fields: each byte as two hex digits, in entry order or highest first
            const std::string fields = fl::hex_fields(e.data(), e.size(), 0, 3, false);
            const std::string values = fl::hex_fields(e.data(), e.size(), 0, 3, true);
            FUZZ_CHECK(e.size() == fl::kEntrySize && fields.size() == 20 && values.size() == 20);
            for (std::size_t f = 0; f < 3; ++f)
                for (std::size_t k = 0; k < 3; ++k) {
                    const std::size_t c = 7 * f + 2 * k;
                    FUZZ_CHECK(std::stoul(fields.substr(c, 2), nullptr, 16) == e[3 * f + k]);
                    FUZZ_CHECK(std::stoul(values.substr(c, 2), nullptr, 16) == e[3 * f + 2 - k]);
                }
        } catch (const fl::Error& err) {
            FUZZ_CHECK(err.fault == fl::Fault::Index && e.size() < fl::kEntrySize);
        }
        try {
            FUZZ_CHECK(fl::entry_from(e.data(), e.size()) == tarn::get_le(e.data(), 3));
            FUZZ_CHECK(fl::entry_to(e.data(), e.size()) == tarn::get_le(e.data() + 3, 3));
        } catch (const fl::Error& err) {
            FUZZ_CHECK(err.fault == fl::Fault::Index && e.size() < 6);
        }
    }
    FUZZ_CHECK(p.complete ? at <= n : at == n && p.entries.back().size() < fl::kEntrySize);

    if (p.complete) {
        // the jump table rebuilt from what was read begins with those bytes
        std::vector<std::uint32_t> counters(p.counters.begin(), p.counters.end());
        std::vector<fl::EntryView> views;
        for (const Bytes& e : p.entries) views.push_back({e.data(), e.size()});
        Bytes image = fl::build_image(counters, views, -1);
        const std::size_t blocks = (p.entries.size() + fl::kBlockEntries - 1) / fl::kBlockEntries;
        FUZZ_CHECK(image.size() == 16 + blocks * fl::kBlockEntries * fl::kEntrySize);
        FUZZ_CHECK(at <= image.size() && std::equal(data, data + at, image.begin()));
        FUZZ_CHECK(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(at), image.end(),
                               [](std::uint8_t b) { return b == 0; }));
        check_packets(image.data(), image.size(), n & 1, n % 16);
    }
    check_packets(data, n, n & 2, (n >> 2) % 16);
    return 0;
}
