#!/usr/bin/env bash
# Builds Folvane if needed and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release >&2
exec build/release/folvane
