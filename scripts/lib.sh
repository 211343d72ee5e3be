# shellcheck shell=bash
# Sourced by the scripts: the build trees of CMakePresets.json, each in build/<preset>.
#
#   configure PRESET [CMAKE ARGUMENTS...]   cmake --preset, quiet unless it fails
#   build PRESET [--target T...]            cmake --build on every core
#   tree PRESET                             configure, build, then ctest --preset
#
# Ninja when it is installed (the presets name no generator; an existing tree keeps its own), and
# every core unless BGFETCH_JOBS says otherwise.
bgfetch_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bgfetch_jobs=${BGFETCH_JOBS:-$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$bgfetch_jobs}
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null; then
  export CMAKE_GENERATOR=Ninja
fi

configure() {
  local preset=$1 output
  shift
  if ! output=$(cd "$bgfetch_root" && cmake --preset "$preset" "$@" 2>&1); then
    printf '%s\n' "$output" >&2
    echo "configuring the $preset tree failed" >&2
    return 1
  fi
}

build() {
  local preset=$1
  shift
  (cd "$bgfetch_root" && cmake --build --preset "$preset" "$@")
}

tree() {
  local preset=$1
  configure "$preset" && build "$preset" &&
    (cd "$bgfetch_root" && ctest --preset "$preset" -j "$bgfetch_jobs")
}
