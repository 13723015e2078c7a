// Tables of user-facing texts: each executable keeps one table that gives every text in German
// and English under a key, with "{}" where a value goes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/i18n/Language.h"

namespace veldrin::i18n {

template <class Key>
struct Text {
    Key key;
    const char* german;
    const char* english;
};

// The pattern with each "{}" replaced by the next argument; a "{}" beyond the arguments stays.
// Arguments are inserted as they are, even when they hold "{}" themselves.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> args);

// The text of the key in the language, formatted; empty when the table lacks the key.
template <class Key, std::size_t N>
std::string translate(const Text<Key> (&table)[N], Key key, Language language,
                      std::initializer_list<std::string_view> args = {}) {
    for (const auto& text : table) {
        if (text.key == key) {
            return format(language == Language::English ? text.english : text.german, args);
        }
    }
    return {};
}

}  // namespace veldrin::i18n
