#!/usr/bin/env bash
# No source file over 500 lines and no function over 80, but the exceptions
# listed with their reason in scripts/sizes.allow.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! python3 scripts/sizes.py; then
  echo "sizes: split what is listed above, or list it in scripts/sizes.allow with the reason" >&2
  exit 1
fi
echo "sizes: ok"
