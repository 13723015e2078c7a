#include "platform/i18n/Language.h"

#include <cstdlib>

namespace veldrin::i18n {

Language languageOfLocale(std::string_view locale) {
    if (locale.substr(0, 2) == "en") return Language::English;
    // "C", "POSIX" and their variants with a code set or modifier ("C.UTF-8", "C.utf8").
    std::string_view base = locale.substr(0, locale.find_first_of(".@"));
    if (base == "C" || base == "POSIX") return Language::English;
    return Language::German;
}

Language languageFromEnvironment() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return languageOfLocale(value);
    }
    return Language::German;
}

}  // namespace veldrin::i18n
