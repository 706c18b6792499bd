#!/bin/sh
# Fails when an include crosses the server's layers. Each folder may include only the folders below
# it: hallisto/server -> hallisto/{web,media,trunking} -> hallisto/core -> hallisto/config -> common
# -> platform; a service includes no other service, and only the server includes more than one.
# Usage: scripts/check-layers.sh [source folder]
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2
status=0
# forbid FOLDER PATTERN: no file under FOLDER may include a path that matches PATTERN.
forbid() {
    found=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"($2)/" "$1" --include='*.h' --include='*.cpp')
    if [ -n "$found" ]; then
        echo "$found" | while IFS= read -r line; do echo "$line   ($1 may not include $2)"; done
        status=1
    fi
}
forbid platform 'common|hallisto|pemberly'
forbid common 'hallisto|pemberly'
forbid hallisto/config 'hallisto/(core|web|media|trunking|server)'
forbid hallisto/core 'hallisto/(web|media|trunking|server)'
forbid hallisto/web 'hallisto/(media|trunking|server)'
forbid hallisto/media 'hallisto/(web|trunking|server)'
forbid hallisto/trunking 'hallisto/(web|media|server)'
exit $status
