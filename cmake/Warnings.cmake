# Project-wide compiler flags: warnings always on, fatal when VELDRIN_WERROR is set (CI).
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                    -Wcast-align -Wunused -Woverloaded-virtual
                    -Wimplicit-fallthrough)
if(VELDRIN_WERROR)
    add_compile_options(-Werror)
endif()
# VELDRIN_SANITIZE: OFF, ON or "address" (AddressSanitizer with UndefinedBehaviorSanitizer), or
# "thread" (ThreadSanitizer). The two cannot share one build.
string(TOLOWER "${VELDRIN_SANITIZE}" sanitize)
if(sanitize STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(sanitize STREQUAL "address" OR VELDRIN_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
