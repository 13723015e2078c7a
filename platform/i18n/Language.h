// The language of user-facing texts: German for German locales ("de", "de_*"), English for
// every other locale, the plain C/POSIX locale (Debian's default C.UTF-8 included) and none at
// all. The locale is the first non-empty of LC_ALL, LC_MESSAGES, LANG.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veldrin::i18n {

enum class Language { German, English };

// The language of a locale name such as "de_DE.UTF-8", "en_GB", "C.UTF-8" or "POSIX".
Language languageOfLocale(std::string_view locale);

// The locale that chooses the language of messages: the first non-empty of LC_ALL, LC_MESSAGES
// and LANG, in this process's environment or in the given "NAME=value" entries of another's.
// Empty when none is set.
std::string messagesLocale();
std::string messagesLocale(const std::vector<std::string>& environment);

Language languageFromEnvironment();

}  // namespace veldrin::i18n
