#!/usr/bin/env bash
# The include rules of the helper's folders and of the command, checked against the table of
# allowed layers. A folder may include itself, and of the layers named here only those its row
# allows; everything else it includes (platform/, shared/, libraries) is not this check's matter.
# The rows allow only downward includes, so no two of these folders can include each other. The
# same table holds for linking: a folder's CMake files name no library target of a layer its row
# does not allow.
#
#   helper-layers-test.sh SOURCE_DIR
set -euo pipefail
cd "$1"

layers=(helper/common helper/agent helper/admin helper/shell cli sftp-module/session
    sftp-module/volume)
declare -A allowed=(
    [helper/common]=""
    [helper/agent]="helper/common"
    [helper/admin]="helper/common"
    [helper/shell]="helper/common helper/agent helper/admin"
    [cli]="helper/common helper/agent sftp-module/session"
    [sftp-module/session]=""
    [sftp-module/volume]="sftp-module/session"
)

failed=0
cmake_files() { find "$1" -name CMakeLists.txt -o -name '*.cmake' 2>/dev/null; }
targets_of() {
    cmake_files "$1" | xargs -r sed -n -E 's/^[[:space:]]*add_library\(([A-Za-z0-9_]+).*/\1/p'
}
for folder in "${layers[@]}"; do
    mapfile -t sources < <(find "$folder" -name '*.h' -o -name '*.cpp' -o -name '*.h.in' 2>/dev/null)
    if [ ${#sources[@]} -eq 0 ]; then
        echo "FAIL: $folder holds no sources"
        failed=1
        continue
    fi
    for layer in "${layers[@]}"; do
        [ "$layer" = "$folder" ] && continue
        case " ${allowed[$folder]} " in *" $layer "*) continue ;; esac
        if hits=$(grep -Hn "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$layer/" "${sources[@]}"); then
            echo "FAIL: $folder includes $layer, which it may not:"
            echo "$hits"
            failed=1
        fi
        mapfile -t targets < <(targets_of "$layer")
        [ ${#targets[@]} -eq 0 ] && continue
        pattern=$(printf -- '-e %s ' "${targets[@]}")
        # shellcheck disable=SC2086
        if hits=$(cmake_files "$folder" | xargs -r grep -Hnw $pattern); then
            echo "FAIL: $folder links a library of $layer, which it may not:"
            echo "$hits"
            failed=1
        fi
    done
    echo "$folder: ${#sources[@]} files, may include: ${allowed[$folder]:-none of these}"
done
exit $failed
