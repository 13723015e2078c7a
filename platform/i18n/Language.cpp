#include "platform/i18n/Language.h"

#include <cstdlib>

namespace veldrin::i18n {

namespace {

constexpr const char* kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

}  // namespace

Language languageOfLocale(std::string_view locale) {
    // German belongs to German locales ("de", "de_DE.UTF-8", "de_CH@euro"); every other locale,
    // an unset one and C/POSIX get English, as a Linux user expects.
    if (locale.substr(0, 2) == "de" &&
        (locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@')) {
        return Language::German;
    }
    return Language::English;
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
