// Keeping the bot token out of error texts. A text from outside (an error
// description that echoes the request path, a proxy's error page) may hold
// the token as the request carried it, or as something on the way rewrote
// it: percent-encoded any number of times, upper- or lower-cased, or cut
// short at either end.
//
//   throw TgException(maskToken(description, token));
#pragma once

#include <string>

namespace TgBot {

// `text` with every echo of `token` replaced by "<token>". An echo is any
// 8 consecutive characters of the secret part after the colon, or more (the
// whole secret when it is shorter), or the part before the colon and at
// least one character after it; each character as it is, in either letter
// case, or percent-encoded any number of times. Echoes that overlap or run
// into each other are masked as one. The rest of the text stays as it is.
std::string maskToken(const std::string& text, const std::string& token);

}  // namespace TgBot
