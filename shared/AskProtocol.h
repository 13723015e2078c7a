// The question the file-system module puts to the user through the helper's dialog
// ("veldrin-helper --ask"), when the module has no terminal but the session has a display.
//
// The module writes one JSON object to the dialog's standard input and closes it:
//     {"kind": "password" | "passphrase" | "keyboard-interactive",
//      "account": "user@host:port", "name": "...", "instruction": "...",
//      "questions": [{"text": "...", "echo": false}, ...],
//      "offerRemember": true, "timeoutSeconds": 120}
// The dialog answers with one JSON object on its standard output and exit status 0:
//     {"answers": ["...", ...], "remember": false}
// Cancelled, closed or unanswered within timeoutSeconds: no output, exit status 1. A request it
// cannot read: exit status 2.
//
// Every text the server chose has been made printable by the module (printableText); the dialog
// shows it as plain text, never as markup.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldrin::ask {

inline constexpr int kAnswered = 0;
inline constexpr int kCancelled = 1;
inline constexpr int kUnreadable = 2;
// How long a dialog waits for its user before it gives up (cancelled).
inline constexpr int kDefaultTimeoutSeconds = 120;
// The most of any one text that is shown; a server's longer text is cut there.
inline constexpr std::size_t kMaxText = 1024;

struct Question {
    std::string text;
    bool echo = false;
};

struct Request {
    std::string kind = "password";
    std::string account;
    std::string name;
    std::string instruction;
    std::vector<Question> questions;
    bool offerRemember = false;
    int timeoutSeconds = kDefaultTimeoutSeconds;
};

struct Reply {
    std::vector<std::string> answers;
    bool remember = false;
};

inline std::string encode(const Request& r) {
    nlohmann::json questions = nlohmann::json::array();
    for (const auto& q : r.questions) questions.push_back({{"text", q.text}, {"echo", q.echo}});
    return nlohmann::json{{"kind", r.kind},
                          {"account", r.account},
                          {"name", r.name},
                          {"instruction", r.instruction},
                          {"questions", questions},
                          {"offerRemember", r.offerRemember},
                          {"timeoutSeconds", r.timeoutSeconds}}
        .dump();
}

inline std::optional<Request> decodeRequest(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("questions") || !j["questions"].is_array()) {
        return std::nullopt;
    }
    try {
        Request r;
        r.kind = j.value("kind", std::string("password"));
        r.account = j.value("account", std::string());
        r.name = j.value("name", std::string());
        r.instruction = j.value("instruction", std::string());
        for (const auto& q : j["questions"]) {
            r.questions.push_back({q.value("text", std::string()), q.value("echo", false)});
        }
        r.offerRemember = j.value("offerRemember", false);
        r.timeoutSeconds = j.value("timeoutSeconds", kDefaultTimeoutSeconds);
        if (r.questions.empty() || r.timeoutSeconds <= 0) return std::nullopt;
        return r;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

inline std::string encode(const Reply& r) {
    return nlohmann::json{{"answers", r.answers}, {"remember", r.remember}}.dump();
}

inline std::optional<Reply> decodeReply(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("answers") || !j["answers"].is_array()) return std::nullopt;
    try {
        Reply r;
        r.answers = j["answers"].get<std::vector<std::string>>();
        r.remember = j.value("remember", false);
        return r;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// A text a server chose, safe to show: control characters (C0, DEL, C1) and the Unicode
// direction overrides become visible escapes (\x1b, \u202e), invalid UTF-8 bytes \xNN, and the
// text is cut at kMaxText bytes. `keepNewlines` keeps line feeds (an instruction's lines).
inline std::string printableText(std::string_view in, bool keepNewlines = false) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    auto escapeByte = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (std::size_t i = 0; i < in.size() && out.size() < kMaxText;) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            if ((c < 0x20 && !(keepNewlines && c == '\n')) || c == 0x7f) {
                escapeByte(c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, its code point to judge.
        std::size_t length = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (c >= 0xf5) length = 0;
        char32_t cp = length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
        bool valid = length != 0 && i + length <= in.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto cc = static_cast<unsigned char>(in[i + k]);
            valid = (cc & 0xc0) == 0x80;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (valid) {
            valid = !(length == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) &&
                    !(length == 4 && (cp < 0x10000 || cp > 0x10ffff));
        }
        if (!valid) {
            escapeByte(c);
            ++i;
            continue;
        }
        const bool control = (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
                             (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f ||
                             cp == 0x061c;
        if (control) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
            out += buffer;
        } else {
            out.append(in.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace veldrin::ask
