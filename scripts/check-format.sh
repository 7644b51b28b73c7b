#!/usr/bin/env bash
# Checks that every C++ file of the checkout (.h and .cpp, tracked or new and not ignored) is laid
# out as the root .clang-format says; lists the files that are not and fails.
#
#   scripts/check-format.sh          check only
#   scripts/check-format.sh --fix    rewrite the files in place
#
# CLANG_FORMAT names the formatter (default clang-format, the version scripts/install-deps.sh
# installs; other versions lay some lines out differently).
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [ "${1:-}" = --fix ]; then
  fix=1
  shift
fi
[ $# -eq 0 ] || { echo "usage: scripts/check-format.sh [--fix]" >&2; exit 2; }

formatter=${CLANG_FORMAT:-clang-format}
command -v "$formatter" >/dev/null 2>&1 || { echo "check-format: $formatter not found" >&2; exit 2; }
git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  { echo "check-format: not a git checkout, so no list of the project's files" >&2; exit 2; }

# Files deleted in the working tree but still tracked are left out.
files=()
while IFS= read -r -d '' f; do
  if [ -f "$f" ]; then files+=("$f"); fi
done < <(git ls-files -z --cached --others --exclude-standard -- '*.h' '*.cpp' | sort -zu)
[ ${#files[@]} -gt 0 ] || exit 0

if [ "$fix" = 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$formatter" -i
  exit 0
fi

if report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$formatter" --dry-run -Werror 2>&1); then
  exit 0
fi
differing=$(grep -oE '^[^:]+\.(h|cpp):[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u || true)
if [ -z "$differing" ]; then
  echo "check-format: $formatter failed:" >&2
  head -n 20 <<<"$report" >&2
  exit 1
fi
echo "check-format: these files differ from the layout of $("$formatter" --version):" >&2
sed 's/^/  /' <<<"$differing" >&2
echo "check-format: make format (or clang-format -i FILE) lays them out" >&2
exit 1
