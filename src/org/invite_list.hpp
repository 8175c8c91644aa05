// Reading the list of people `invite --csv` invites: a line per person in a few free forms
// (`Name <email>`, `Name, email`, `;` or tabs, an address alone), or a CSV with a header row.
// Forgiving about form, strict about content: every accepted line has an address that passes
// a light check and no address is accepted twice; every bad line is reported by number.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "org/outcome.hpp"

namespace vq::org {

// One person to invite.
struct InvitePerson {
  std::string email;                       // as written, trimmed; letter case kept
  std::optional<std::string> name;         // trimmed, at most 120 characters; absent when empty
  std::optional<std::string> external_id;  // header lists only; absent when empty
  std::size_t line = 0;                    // from 1; 0 for a person given with --email
};

// The light address check: a non-empty local part before the first "@", no white space or
// any of @ < > " , ; on either side, and a "." inside the domain part that is neither its
// first nor its last character.
bool looks_like_email(std::string_view text);

// A header cell's key: lower-cased, every character outside a to z dropped.
std::string normalize_header(std::string_view cell);

// A list far longer than anyone invites at once is refused before it is held.
inline constexpr std::size_t kMaxInviteListBytes = std::size_t{16} << 20;

// The people of the list in list order (at least one), or a "usage" failure listing every
// bad line ("line {n}: ..." sorted by line) or "the list has nobody in it".
OrgResult<std::vector<InvitePerson>> parse_invite_list(std::string_view text);

}  // namespace vq::org
