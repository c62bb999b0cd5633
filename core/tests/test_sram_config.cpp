// SRAM configuration reading: the digest a configuration guards its data file
// with (written by Sram.writeSram), and the checks its readers make.
#include <gtest/gtest.h>

#include "tarn/sram.hpp"
#include "tarn/sram_config.hpp"

#include <string>
#include <vector>

namespace cfg = tarn::sram::config;

namespace {

std::string md5_of(const std::string& s) {
    return cfg::md5_hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

// Build: the "md5" a configuration holds for its data file. RFC 1321's test
// suite, the lengths around the 56- and 64-byte padding edges, and the data
// files of images (1024 zero bytes: one empty upload packet).
TEST(SramConfig, DigestGolden) {
    struct Row {
        std::string data;
        const char* md5;
    };
    const Row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
        {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
        {std::string(1024, '\0'), "0f343b0931126a20f133d67c2b018a3b"},
    };
    for (const Row& r : rows) EXPECT_EQ(md5_of(r.data), r.md5) << r.data.size();
    std::string ramp;
    for (int k = 0; k < 4; ++k)
        for (int b = 0; b < 256; ++b) ramp.push_back(static_cast<char>(b));
    EXPECT_EQ(md5_of(ramp), "b2ea9f7fcea831a4a63b213f41a8855b");
}

// Parse: the stored "md5" text against the data file, compared exactly.
TEST(SramConfig, DigestCheckGolden) {
    const std::string data(1024, '\0');
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    struct Row {
        const char* stored;
        bool matches;
    };
    const Row rows[] = {
        {"0f343b0931126a20f133d67c2b018a3b", true},
        {"0F343B0931126A20F133D67C2B018A3B", false},  // upper case: refused
        {"0f343b0931126a20f133d67c2b018a3", false},
        {"0f343b0931126a20f133d67c2b018a3b ", false},
        {"", false},
    };
    for (const Row& r : rows) EXPECT_EQ(cfg::digest_matches(r.stored, p, data.size()), r.matches) << r.stored;
    EXPECT_FALSE(cfg::digest_matches("0f343b0931126a20f133d67c2b018a3b", p, 1023));
}

// The "datafile" a reader takes: a bare name beside the configuration.
TEST(SramConfig, DataFileNames) {
    const std::pair<const char*, bool> rows[] = {
        {"image.sram", true}, {"test.a.sram", true}, {".sram", true},  {"", false},
        {".", false},         {"..", false},         {"../x.sram", false}, {"/abs/x.sram", false},
        {"dir\\x.sram", false},
    };
    for (const auto& [name, bare] : rows) EXPECT_EQ(tarn::sram::is_bare_file_name(name), bare) << name;
    EXPECT_FALSE(tarn::sram::is_bare_file_name(std::string_view("a\0b", 3)));
    EXPECT_EQ(cfg::not_bare_message("'../x.sram'"), "\"datafile\" must be a bare file name, not '../x.sram'");
    EXPECT_EQ(cfg::kDataFile, "datafile");
    EXPECT_EQ(cfg::kMd5, "md5");
    EXPECT_EQ(cfg::kWaves, "waves");
}
