// Reading Bot API objects straight out of the JSON text of an answer's
// result (well-formed, with no whitespace around it: see https_client.hpp),
// without a document tree. Fields the client does not know are ignored; a
// field of the wrong type, or a missing one that the object cannot do
// without, is refused, never undefined behaviour. A duplicate key counts by
// its last value, as in a document tree.
//
// An answer to one of our requests that cannot be read is a failed request
// (TgException). An update cannot be refused that way: the batch around it
// is good, and failing the whole getUpdates would fail it again on every
// try. So parseUpdate never throws; it marks the update unreadable instead.
#pragma once

#include <string_view>
#include <vector>

#include "telegram/message.hpp"
#include "telegram/update.hpp"
#include "telegram/user.hpp"

namespace TgBot {

User::Ptr parseUser(std::string_view value);
Message::Ptr parseMessage(std::string_view value);

// One entry of a getUpdates answer. When it cannot be read, the update has
// no message and no channel post, `unreadable` names the field and what is
// wrong with it (its JSON type, never its value: a message may hold the
// bot's password), and `updateId` is the entry's id when that much could be
// read (`idRead`), else 0. An update_id that could not be confirmed (a
// negative one, or the largest 64-bit one) counts as not read.
Update::Ptr parseUpdate(std::string_view value);

// The whole result of getUpdates: an array of at most `entriesAskedFor`
// entries, each read by parseUpdate. Anything else is a failed request,
// refused before any entry is read: an answer of more entries than were
// asked for is no answer of the Bot API, and reading each of millions of
// them would cost many times the answer's size.
std::vector<Update::Ptr> parseUpdates(std::string_view value, std::size_t entriesAskedFor);

// The text of every TgException for a response the client cannot read.
inline constexpr const char* BAD_RESPONSE = "Bad response from the Bot API";

}  // namespace TgBot
