// The server argument and the program's own declaration, shared by the command groups.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <regex>

#include "cli/Command.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/session/ResourceURL.h"
#include "shared/Paths.h"

namespace veldrin::cli {
namespace {

// Percent-encodes what may not stand literally in the user or path of a URL.
std::string encoded(const std::string& text, bool path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // The loop variable is an unsigned char so that bytes above 0x7F stay positive; as a signed
    // char they would give a negative index into kHex.
    for (unsigned char c : text) {
        // The kept characters are tested as ASCII ranges and not with isalnum, which depends on
        // the locale. A "/", ":" or "@" stays literal only in a path; in a user name it would end
        // the user part of the URL too early.
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) !=
                         std::string_view::npos ||
                     (path && (c == '/' || c == ':' || c == '@'));
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half of the byte first, then the low half: a space (0x20) becomes "%20", and
            // "ü", two bytes in UTF-8, becomes "%C3%BC".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// Compares the stream's address, so a context reading from another stream counts as not
// interactive even when standard input is a terminal.
bool interactive(const Context& context) {
    return &context.in == &std::cin && isatty(STDIN_FILENO) == 1;
}

std::string serverURL(const Context& context, const std::string& text) {
    const auto& m = context.messages;
    // A text without "://" that does not fit the scp form either, such as a bare host name, falls
    // through to the URL check below.
    if (text.find("://") == std::string::npos) {
        // [user@]host:[path], the host possibly an IPv6 address in brackets.
        static const std::regex scp(R"(^(?:([^@/:]+)@)?(\[[0-9A-Fa-f:.]+\]|[^:/@\[\]]+):(.*)$)");
        std::smatch match;
        if (std::regex_match(text, match, scp)) {
            std::string path = match[3].str();
            // "host:2222:/path": scp's form has no port; the URL form has.
            static const std::regex port(R"(^([0-9]{1,5}):(/.*)?$)");
            std::smatch portMatch;
            if (std::regex_match(path, portMatch, port)) {
                std::string url = "sftp://";
                if (match[1].matched) url += encoded(match[1].str(), false) + "@";
                url +=
                    match[2].str() + ":" + portMatch[1].str() + encoded(portMatch[2].str(), true);
                throw Failure(m(Msg::ScpFormPort, {text, url}));
            }
            if (!path.empty() && path.front() != '/') {
                throw Failure(m(Msg::RelativeScpPath, {text}));
            }
            std::string url = "sftp://";
            if (match[1].matched) url += encoded(match[1].str(), false) + "@";
            url += match[2].str() + encoded(path, true);
            // The note goes to the error stream, so that standard output carries only a command's
            // result, such as the mount point that mount prints.
            context.err << m(Msg::UrlFromScpForm, {text, url}) << "\n";
            return url;
        }
    }
    auto url = sftp::ResourceURL::parse(text);
    if (!url || !url->scheme || !paths::isSftpScheme(*url->scheme) || !url->host) {
        throw Failure(m(Msg::InvalidURL, {text}));
    }
    // A URL that passes is returned exactly as typed, not in a normalized form.
    return text;
}

void requireDeclaration(const Context& context) {
    std::filesystem::path declaration = sftp::Keychain::entitlementsPath();
    std::error_code ec;
    // With the error code overload a path that cannot be examined counts as not existing and ends
    // in the Failure below, not in a filesystem exception.
    if (declaration.empty() || !std::filesystem::exists(declaration, ec)) {
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        throw Failure(context.messages(Msg::NoDeclaration, {self.string(), declaration.string()}));
    }
}

}  // namespace veldrin::cli
