// Keeping the bot token out of error texts. A text from outside (an error
// description that echoes the request path, a proxy's error page) may hold
// the token as the request carried it, or as something on the way rewrote
// it: percent-encoded once or twice, upper- or lower-cased, or cut short.
//
//   throw TgException(maskToken(description, token));
#pragma once

#include <string>

namespace TgBot {

// `text` with every echo of `token` replaced by "<token>". An echo is the
// token, or its secret part after the colon alone, each character as it is
// in either letter case or percent-encoded once or twice; one that is cut
// short counts when it holds at least the first 8 characters of the secret
// (the whole secret when it is shorter), or the part before the colon and at
// least one character after it. The rest of the text stays as it is.
std::string maskToken(const std::string& text, const std::string& token);

}  // namespace TgBot
