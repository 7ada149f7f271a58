# Sourced by the checks in this folder, each of which takes the source folder and the build folder.
set -euo pipefail
source_dir=$1
build_dir=$2
vesk=$build_dir/bin/vesk
export VESKIO=:veskio

# usage: expect TEXT COMMAND...
expect() {
    "${@:2}" >output
    diff -u --label wanted --label "${*:2}" <(printf '%s\n' "$1") output
}
