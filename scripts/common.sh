# Shared by ./check, ./run and .ci/run: install what is missing, then configure and build.
# Sourced, not run.

TV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TV_JOBS=$(nproc 2>/dev/null || echo 2)

tv_install_packages() {
    local wanted missing=() pkg
    wanted=$(grep -v '^\s*#' "$TV_ROOT/deps/debian-packages.txt" | tr -s ' \n' '\n' | sed '/^$/d')
    for pkg in $wanted; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing Debian packages: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq || return 1
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || return 1
}

# tv_build BUILD_DIR [extra cmake arguments...]
tv_build() {
    local dir=$1; shift
    cmake -S "$TV_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${TV_BUILD_TYPE:-RelWithDebInfo}" "$@" || return 1
    cmake --build "$dir" -j "$TV_JOBS" || return 1
}
