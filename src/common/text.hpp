#pragma once
// Unicode text helpers on ICU. All texts are UTF-8.
#include <string>
#include <string_view>

namespace mirelune {

// Strips characters with the Unicode White_Space property from both ends.
std::string trim_unicode(std::string_view text);
// Full Unicode lower-casing (root locale): one character may become several ("İ" → "i̇").
std::string to_lower_unicode(std::string_view text);
// ASCII-only lower-casing, for extensions and other protocol texts.
std::string to_lower_ascii(std::string_view text);
// ASCII-only comparison ignoring letter case, for the same kind of texts.
bool iequals_ascii(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD, so the text can go into JSON.
std::string sanitize_utf8(std::string_view bytes);

// True when the text holds a control character (C0, DEL, C1), a line or paragraph separator,
// or a character that reorders the text around it (the bidirectional embeddings, overrides
// and isolates): nothing a name shown in a list or a folder may hold, as it would break the
// line or show another name than the one on disk.
bool has_control_character(std::string_view utf8);

}  // namespace mirelune
