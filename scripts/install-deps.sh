#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Idempotent and quiet when everything is present.
set -euo pipefail

packages=(g++ cmake make pkg-config liburing-dev libmimalloc-dev libtbb-dev libgtest-dev libgmock-dev
  libbenchmark-dev nlohmann-json3-dev libjs-text-encoding clang-format
  # The one test that reads the test writer's files through an independent SAS7BDAT reader.
  libreadstat-dev libreadstat1
  # The fuzz targets (run briefly by make test): clang 19 is the first Debian clang whose
  # concepts support lets libstdc++ 12 offer std::expected, and its libFuzzer runtime.
  clang-19 libclang-rt-19-dev)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo -n)
else
  echo "install-deps: missing packages (${missing[*]}) and neither root nor password-less sudo is available" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq >/dev/null
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
