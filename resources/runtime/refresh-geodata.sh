#!/bin/bash
# refresh-geodata.sh [FILE...]: updates the rule data of the runtime folder
# this script lives in (geoip.dat, geosite.dat, country.mmdb; all three when
# none is named) through the helper.
set -u
DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P) || exit 1
args=(geodata --home "$DIR")
[ $# -gt 0 ] && args+=(--files "$@")
exec "$DIR/qorvane-helper" "${args[@]}"
