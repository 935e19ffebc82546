#!/usr/bin/env bash
# Builds the updater and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/app/norvaneupdater ]; then
  exec build/app/norvaneupdater "$@"
fi
echo "The updater program is not built yet; built these libraries:"
find build -maxdepth 3 -name 'lib*.a' -printf '  %P\n' | sort
