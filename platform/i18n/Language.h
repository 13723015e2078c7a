// The language of user-facing texts: German, or English when the locale (LC_ALL, else
// LC_MESSAGES, else LANG) starts with "en".
#pragma once

namespace veldrin::i18n {

enum class Language { German, English };

Language languageFromEnvironment();

}  // namespace veldrin::i18n
