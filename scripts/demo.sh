#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the main job (scripts/main_job.sh): the
# service on a sample PC backs its disk up into a local repository when a client asks
# over the pipe; the repository is then listed and verified.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/main_job.sh
