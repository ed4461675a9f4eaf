#!/usr/bin/env bash
# No compile line names the clone's folders except as a path the compiler cache rewrites relative
# to its base (an -I folder, a file to compile, include or write): a define or option holding such
# a path makes every object miss the cache for a clone at another path.
# Usage: compile_lines_test.sh <build folder> <source folder>
set -euo pipefail
build=$1
source=$2
commands=$build/compile_commands.json
[ -s "$commands" ] || { echo "FAIL: no $commands" >&2; exit 1; }

bad=$(grep -o '"command": ".*"' "$commands" | awk -v src="$source" -v bin="$build" '
  {
    n = split($0, token, " ")
    for (i = 1; i <= n; i++) {
      t = token[i]
      if (!index(t, src) && !index(t, bin)) continue
      sub(/^"/, "", t)
      sub(/"$/, "", t)
      sub(/^(-I|-iquote|-isystem|-idirafter)/, "", t)
      if (index(t, src) == 1 || index(t, bin) == 1) continue
      print token[i]
    }
  }' | sort -u)
if [ -n "$bad" ]; then
  echo "FAIL: compile lines hold the clone's folders where the compiler cache does not rewrite them:" >&2
  echo "$bad" >&2
  exit 1
fi
count=$(grep -c '"command":' "$commands")
echo "$count compile lines name the clone's folders only as rewritable paths"
