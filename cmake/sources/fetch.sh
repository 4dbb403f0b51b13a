#!/bin/sh
# Fetches the source packages of libcurl and mbedTLS, as Debian 12 ships
# them (its security fixes applied), into build/sources, for the builds
# that link libcurl in. apt-get works on lists of its own there: nothing
# of the machine's apt setup is read or changed, and no root is needed.
#   cmake/sources/fetch.sh [FOLDER]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
into=${1:-$here/../../build/sources}
mkdir -p "$into/apt/lists/partial" "$into/apt/cache/archives/partial"
into=$(cd "$into" && pwd)
apt() {
  apt-get -q -o Dir::Etc::SourceList="$here/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$into/apt/lists" -o Dir::Cache="$into/apt/cache" \
    -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)" "$@"
}
apt update >/dev/null
cd "$into"
# the newest of each, its patches applied by dpkg-source
apt source curl mbedtls >/dev/null
ls -d curl-*/ mbedtls-*/
