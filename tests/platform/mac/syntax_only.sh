#!/usr/bin/env bash
# Runs a compile command that checks syntax only and, when it passes, leaves an empty file where
# the command names its object, so that the build counts the source as done until it changes.
set -euo pipefail
"$@"
object=
previous=
for argument in "$@"; do
  if [[ $previous == -o ]]; then object=$argument; fi
  previous=$argument
done
if [[ -n $object ]]; then : >"$object"; fi
