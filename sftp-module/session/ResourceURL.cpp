#include "sftp-module/session/ResourceURL.h"

#include <openssl/sha.h>
#include <pwd.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace veldrin::sftp {
namespace {

std::string rangeText(const UriTextRangeA& r) {
    if (r.first == nullptr || r.afterLast == nullptr) return {};
    return std::string(r.first, r.afterLast);
}

std::string percentDecoded(std::string text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    const char* end = uriUnescapeInPlaceExA(buf.data(), URI_FALSE, URI_BR_DONT_TOUCH);
    return std::string(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

}  // namespace

std::optional<ResourceURL> ResourceURL::parse(const std::string& text) {
    UriUriA uri;
    const char* errorPos = nullptr;
    if (uriParseSingleUriA(&uri, text.c_str(), &errorPos) != URI_SUCCESS) return std::nullopt;
    struct Free {
        UriUriA* u;
        ~Free() { uriFreeUriMembersA(u); }
    } freeLater{&uri};

    ResourceURL url;
    url.absoluteString = text;
    if (uri.scheme.first != nullptr) url.scheme = rangeText(uri.scheme);

    if (uri.userInfo.first != nullptr) {
        std::string info = rangeText(uri.userInfo);
        // A password after ':' is never used.
        url.user = percentDecoded(info.substr(0, info.find(':')));
    }
    std::string host = rangeText(uri.hostText);
    if (!host.empty()) url.host = host;

    if (uri.portText.first != nullptr && uri.portText.first != uri.portText.afterLast) {
        std::string portText = rangeText(uri.portText);
        if (portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; })) {
            return std::nullopt;
        }
        int port = std::atoi(portText.c_str());
        if (port > 65535) return std::nullopt;
        url.port = port;
    }

    // The path as written after the authority, decoded segment by segment, trailing slashes
    // kept: /d/ stays /d/, and no path at all stays empty.
    std::string path;
    bool hasAuthority = uri.hostText.first != nullptr;
    if (uri.pathHead != nullptr) {
        bool first = true;
        for (const UriPathSegmentA* seg = uri.pathHead; seg != nullptr; seg = seg->next) {
            if (!first || hasAuthority || uri.absolutePath) path += '/';
            path += percentDecoded(rangeText(seg->text));
            first = false;
        }
    } else if (uri.absolutePath) {
        path = "/";
    }
    url.path = path;
    return url;
}

std::string localUserName() {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
        return pw->pw_name;
    }
    if (const char* user = std::getenv("USER"); user != nullptr) return user;
    return "root";
}

std::string ResourceURL::connectionUser() const {
    return user.value_or(localUserName());
}

fs::UUID stableUUID(const ResourceURL& url) {
    std::string path = url.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string host = url.host.value_or("");
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string name =
        url.user.value_or("") + "@" + host + ":" + std::to_string(url.connectionPort()) + path;

    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    std::array<std::uint8_t, 16> bytes{};
    std::copy(digest, digest + 16, bytes.begin());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return fs::UUID(bytes);
}

}  // namespace veldrin::sftp
