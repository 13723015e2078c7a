#include "platform/i18n/Language.h"

#include <cstdlib>

namespace veldrin::i18n {

namespace {

constexpr const char* kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

}  // namespace

Language languageOfLocale(std::string_view locale) {
    if (locale.substr(0, 2) == "en") return Language::English;
    // "C", "POSIX" and their variants with a code set or modifier ("C.UTF-8", "C.utf8").
    std::string_view base = locale.substr(0, locale.find_first_of(".@"));
    if (base == "C" || base == "POSIX") return Language::English;
    return Language::German;
}

std::string messagesLocale() {
    for (const char* name : kLocaleVariables) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

std::string messagesLocale(const std::vector<std::string>& environment) {
    for (std::string_view name : kLocaleVariables) {
        for (const auto& entry : environment) {
            if (entry.size() > name.size() + 1 && entry.compare(0, name.size(), name) == 0 &&
                entry[name.size()] == '=') {
                return entry.substr(name.size() + 1);
            }
        }
    }
    return {};
}

Language languageFromEnvironment() {
    return languageOfLocale(messagesLocale());
}

}  // namespace veldrin::i18n
