// SRAM configuration: the JSON file that names an SRAM data file beside it
// and guards it with the data file's MD5 digest. Written by Sram.writeSram,
// read by Sram.parseSram (which rebuilds the waveforms of "waves") and by the
// AWG board's SRAMreader (which uploads the data file).
//
// Reading, in this order, the first failure deciding:
//   1. the text parsed as JSON (by Python's json module, whose errors are the
//      readers' own); its top level must be an object;
//   2. member "datafile": a bare file name, resolved against the
//      configuration's folder;
//   3. member "md5";
//   4. the data file read once, whole; its MD5 digest, 32 lower-case hex
//      digits, must equal "md5" exactly (an upper-case digest does not);
//   5. member "waves" (Sram.parseSram only).
// A missing member or a wrong top level is kDamaged with the reason as the
// second argument (the KeyError naming the member); a wrong digest is
// FileNotFoundError kDigestMismatch. The bytes that were digested are the
// bytes the reader hands on: the data file is not read a second time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::sram::config {

inline constexpr std::string_view kDataFile = "datafile";
inline constexpr std::string_view kMd5 = "md5";
inline constexpr std::string_view kWaves = "waves";

inline constexpr std::string_view kDamaged = "sram配置文件损坏";
inline constexpr std::string_view kNotAnObject = "top level is not a JSON object";
inline constexpr std::string_view kDigestMismatch = "sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配";

// The reason given when "datafile" is no bare file name (`repr`: how the
// value prints).
std::string not_bare_message(std::string_view repr);

// MD5 (RFC 1321) of `n` bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(const std::uint8_t* data, std::size_t n);

// Step 4: the stored digest text against the data's digest, compared exactly.
bool digest_matches(std::string_view stored, const std::uint8_t* data, std::size_t n);

}  // namespace tarn::sram::config
