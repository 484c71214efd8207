# Shared by ./check, ./run and .ci/run: install what is missing, configure
# when needed, build. Sourced, not run.

TV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TV_JOBS=${TV_JOBS:-$(nproc 2>/dev/null || echo 2)}

# The Debian packages of deps/debian-packages.txt that are not installed.
tv_missing_packages() {
    local wanted pkg
    wanted=$(grep -v '^\s*#' "$TV_ROOT/deps/debian-packages.txt" | tr -s ' \n' '\n' | sed '/^$/d')
    for pkg in $wanted; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
    done
}

# tv_install_packages [LOG]: installs what is missing (through sudo when not
# root). With LOG, apt's output goes there and only one line is printed.
tv_install_packages() {
    local log=${1:-} missing
    missing=$(tv_missing_packages | tr '\n' ' ')
    [ -z "${missing// /}" ] && return 0
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    if [ -n "$log" ]; then
        echo "Installing packages..."
        mkdir -p "$(dirname "$log")"
        {
            "${sudo[@]}" apt-get update -qq &&
                DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends $missing
        } >"$log" 2>&1 || { tv_show_failure "Installing packages" "$log"; return 1; }
        return 0
    fi
    echo "Installing missing Debian packages: $missing"
    "${sudo[@]}" apt-get update -qq || return 1
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends $missing || return 1
}

# tv_show_failure STAGE LOG: what went wrong, from the stage's log.
tv_show_failure() {
    echo "$1 failed. The last lines of $2:" >&2
    tail -n 40 "$2" >&2
}

# tv_configure BUILD_DIR [extra cmake arguments...]: configures when the
# folder has no build files yet or when arguments are given; otherwise the
# build itself re-runs CMake when a CMakeLists.txt changed.
tv_configure() {
    local dir=$1; shift
    if [ -f "$dir/build.ninja" ] && [ $# -eq 0 ]; then
        return 0
    fi
    cmake -S "$TV_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${TV_BUILD_TYPE:-RelWithDebInfo}" "$@"
}

# tv_build BUILD_DIR [extra cmake arguments...]: configures as needed and
# builds everything.
tv_build() {
    local dir=$1; shift
    tv_configure "$dir" "$@" || return 1
    cmake --build "$dir" -j "$TV_JOBS" || return 1
}
