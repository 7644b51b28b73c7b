#!/usr/bin/env bash
# Builds bulkgauge as it was at COMMIT (optimised, in DIR), so that the speed report can time the
# structure run of today's code against it side by side, in the same run and on the same
# machine. Never fails the build: without the commit (a shallow clone, no git) it leaves a note
# in DIR/status and the report falls back to the recorded times of structure_baseline.txt.
#
#   bench/build_baseline.sh SOURCE_DIR COMMIT DIR JOBS
set -uo pipefail

source_dir=$1 commit=$2 dir=$3 jobs=${4:-4}
mkdir -p "$dir"
status=$dir/status
if [ -x "$dir/build/bulkgauge" ] && [ "$(cat "$status" 2>/dev/null)" = "built $commit" ]; then
  exit 0
fi
rm -rf "$dir/src" "$dir/build"
mkdir -p "$dir/src"
if ! git -C "$source_dir" archive "$commit" 2>/dev/null | tar -x -C "$dir/src" 2>/dev/null; then
  echo "no commit $commit in $source_dir" >"$status"
  echo "build_baseline: no commit $commit; the structure run is compared with recorded times" >&2
  exit 0
fi
echo "build_baseline: building bulkgauge of $commit in $dir" >&2
if cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DSASGAUGE_TESTS=OFF \
  >"$dir/build.log" 2>&1 && cmake --build "$dir/build" -j "$jobs" --target bulkgauge \
  >>"$dir/build.log" 2>&1; then
  echo "built $commit" >"$status"
else
  echo "build of $commit failed (see build.log)" >"$status"
  echo "build_baseline: the build of $commit failed; see $dir/build.log" >&2
fi
exit 0
