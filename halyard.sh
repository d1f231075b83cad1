#!/usr/bin/env bash
# Entry point for newcomers and CI: installs what is missing, then runs a
# make target of this repository.
#   ./halyard.sh run     build the image and boot it in the emulator on the default scenario
#   ./halyard.sh test    build everything and run every test
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
exec make "${@:-run}"
