#!/usr/bin/env bash
# Regenerates the example data sets in fixtures/raw_data with the test-support writer.
# The files are committed; the cli tests check that they equal what this writes.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"

bash scripts/install-deps.sh
cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j "${JOBS:-4}" --target make_fixtures >/dev/null
rm -rf fixtures/raw_data
mkdir -p fixtures/raw_data
"$BUILD/tools/make_fixtures" fixtures/raw_data
find fixtures/raw_data -type f | sort
