#!/usr/bin/env bash
# Starts the local CUPS spooler with the test rig's recording back end (see scripts/cups-rig).
set -euo pipefail
exec "$(dirname "$0")/../cups-rig/rig.sh" start
