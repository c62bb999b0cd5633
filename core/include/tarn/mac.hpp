// MAC address text handling shared by the interface and transport modules.
#pragma once

#include <cstddef>
#include <string_view>

#include "tarn/bytes.hpp"

namespace tarn {

enum class MacParse { Ok, NoSeparator, BadHex };

// Host MAC text to bytes: split at ":" (else at "-"), join the pieces and read
// the result as hexadecimal pairs (whitespace between pairs skipped). No test
// of group count or width: "0:1:2:3:4:5" gives 01 23 45. On BadHex, `bad_pos`
// is the byte offset into the joined text.
MacParse mac_text_to_bytes(std::string_view text, Bytes& out, std::size_t& bad_pos);

// True when `text` is exactly six groups of two hex digits joined by `sep`.
bool is_mac_shaped(std::string_view text, char sep);

}  // namespace tarn
