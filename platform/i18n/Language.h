// The language of user-facing texts: German for German locales, English otherwise where the
// locale is English or the plain C/POSIX locale (Debian's default C.UTF-8 included), as every
// GNU tool answers there. The locale is the first non-empty of LC_ALL, LC_MESSAGES, LANG; with
// none set the texts are German.
#pragma once

#include <string_view>

namespace veldrin::i18n {

enum class Language { German, English };

// The language of a locale name such as "de_DE.UTF-8", "en_GB", "C.UTF-8" or "POSIX".
Language languageOfLocale(std::string_view locale);

Language languageFromEnvironment();

}  // namespace veldrin::i18n
