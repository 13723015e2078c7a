/*
 * Copies a pattern to the output in one pass, swapping placeholders for arguments as it meets
 * them.
 */
#include "platform/i18n/Texts.h"

namespace veldrin::i18n {

std::string format(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "{}") == 0 && next != args.end()) {
            out.append(*next++);
            // Together with the loop's own step this passes both braces.
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

}  // namespace veldrin::i18n
