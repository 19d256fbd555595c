// The fixed texts of the bot that are ours to choose: the three stickers it
// sends, the example host of the usage texts, and the command that restarts
// the service. Kept together so that a deployment changes them in one place.
#pragma once

#include <string>

// Telegram file identifiers of stickers the bot can send.
inline const std::string password_request_sticker =
    "CAACAgIAAxkBAAEKq2plVf3x1Ww8mQ0yH7c2rZLkAAF5dAACBQADwDZPE_lqX5qCa011MwQ";
inline const std::string access_granted_sticker =
    "CAACAgIAAxkBAAEKq2xlVf4kUvT0oRz9n3bC1sYw9xQbPwACEAADwDZPE-qBiinxHwLoMwQ";
inline const std::string known_chat_sticker =
    "CAACAgIAAxkBAAEKq25lVf5GRy3DkPz4eA6s0bWm2XcJhQACDQADwDZPE2d8z1nQ3eNVMwQ";

// The host name shown in the examples of the "register" and "unregister" usage.
inline const std::string usage_example_host = "core-01.xanto.example.net";

// Run after a core is unregistered: the restarted service no longer starts
// the removed core's connector.
inline const std::string restart_command = "sudo systemctl restart qx-zorvo";
