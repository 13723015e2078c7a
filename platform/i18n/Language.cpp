#include "platform/i18n/Language.h"

#include <cstdlib>
#include <string_view>

namespace veldrin::i18n {

Language languageFromEnvironment() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return std::string_view(value).substr(0, 2) == "en" ? Language::English
                                                                 : Language::German;
        }
    }
    return Language::German;
}

}  // namespace veldrin::i18n
