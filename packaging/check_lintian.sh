#!/bin/sh
# Builds the Debian package from a configured build folder (as `make deb` does) into a scratch
# folder and runs lintian over it; any error (E:) or warning (W:) fails the check. Skipped, with
# exit status 77, where lintian is not installed.
#
#   check_lintian.sh CPACK BUILD_DIR SCRATCH_DIR
set -eu
cpack=$1 build=$2 scratch=$3

if ! command -v lintian >/dev/null 2>&1; then
    echo "lintian is not installed, so the package is not checked (scripts/install-deps test installs it)."
    exit 77
fi

rm -rf "$scratch"
mkdir -p "$scratch"
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "cpack failed"
    exit 1
fi
deb=$(ls "$scratch"/*.deb)
echo "package: $deb"
report=$(lintian --no-cfg --display-info "$deb" 2>&1 || true)
printf '%s\n' "$report"
if printf '%s\n' "$report" | grep -q '^[EW]: '; then
    echo "lintian reports errors or warnings"
    exit 1
fi
echo "lintian: no errors or warnings"
