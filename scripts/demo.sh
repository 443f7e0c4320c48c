#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the main job: a sample disk image is stored
# block by block in a new local repository, listed from its catalog and verified.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
./build/tools/demo/kv_demo "$work"
