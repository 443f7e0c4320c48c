#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the main job (scripts/main_job.sh): a sample
# disk image backed up into a local repository, then listed and verified.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/main_job.sh
