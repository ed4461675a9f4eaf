#!/usr/bin/env bash
# The prebuilt seed of the Windows dependency cache, end to end on a small fake cache: --pack
# writes the seed and its SHA256SUMS line (once per seed), a cache elsewhere is made from it with
# its text files naming the new folder, and a seed whose checksum does not match, or that
# SHA256SUMS does not list, is refused with a clear message and never unpacked.
# Usage: windows_deps_seed_test.sh <source folder>
set -euo pipefail
repo=$1
source "$(dirname "${BASH_SOURCE[0]}")/fake_third_party.sh"
deps() { # deps <cache root> [args...]
  local root=$1
  shift
  ZOVIK_WINDOWS_DEPS_CACHE=$root bash "$repo/scripts/windows-deps.sh" "$@"
}

state=$(deps "$work/a" --state)
[[ $state == "missing $work/a/"* ]] || fail "state of an empty cache: $state"
a=${state#missing }
key=$(basename "$a")
seed=$work/prebuilt/windows-deps-$key.tar.zst

# No complete cache: nothing to pack.
if deps "$work/a" --pack 2>"$work/err"; then fail "--pack without a complete cache succeeded"; fi
grep -q "no complete cache at $a" "$work/err" || fail "--pack error: $(cat "$work/err")"

# A complete cache with a pkg-config file naming its folder, a binary file, logs and a work folder.
mkdir -p "$a/lib/pkgconfig" "$a/.stamps" "$a/.logs" "$a/.work"
printf 'prefix=%s\nLibs: -L${prefix}/lib -lfoo\nCflags: -I%s/include\n' "$a" "$a" >"$a/lib/pkgconfig/foo.pc"
printf 'bin\0%s\0ary' "$a" >"$a/lib/libfoo.a"
touch "$a/.stamps/foo" "$a/.logs/foo.log" "$a/.work/junk" "$a/.complete"

deps "$work/a" --pack 2>/dev/null
deps "$work/a" --pack 2>/dev/null  # again: the seed is replaced, its line not doubled
[ -f "$seed" ] || fail "no seed written"
[ "$(grep -c "  windows-deps-$key.tar.zst$" "$work/prebuilt/SHA256SUMS")" = 1 ] ||
  fail "SHA256SUMS: $(cat "$work/prebuilt/SHA256SUMS")"
(cd "$work/prebuilt" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the seed"
listing=$(tar --zstd -tf "$seed")
grep -q '^\./\.complete$' <<<"$listing" || fail "the seed lacks .complete"
! grep -q '\.work\|\.logs' <<<"$listing" || fail "the seed holds the work or log folder"

# A cache in another folder from the seed (ZOVIK_WINDOWS_DEPS_SEED=require: never a build).
[ "$(deps "$work/b" --state)" = "seed $seed" ] || fail "state with a seed: $(deps "$work/b" --state)"
b=$(ZOVIK_WINDOWS_DEPS_SEED=require deps "$work/b" 2>"$work/err") || fail "seed not used: $(cat "$work/err")"
[ "$b" = "$work/b/$key" ] || fail "printed cache: $b"
[ -f "$b/.complete" ] && [ -f "$b/.stamps/foo" ] || fail "the unpacked cache is not complete"
[ ! -e "$b/.seed-prefix" ] || fail "the unpacked cache keeps the seed's own file"
grep -qx "prefix=$b" "$b/lib/pkgconfig/foo.pc" && grep -q -- "-I$b/include" "$b/lib/pkgconfig/foo.pc" ||
  fail "foo.pc not moved to the new folder: $(cat "$b/lib/pkgconfig/foo.pc")"
cmp -s "$a/lib/libfoo.a" "$b/lib/libfoo.a" || fail "a binary file was changed"
[ "$(deps "$work/b" --state)" = "complete $b" ] || fail "state after the seed: $(deps "$work/b" --state)"

# Refused seeds: a damaged file, then a SHA256SUMS without its line.
cp "$seed" "$work/good-seed"
printf 'x' >>"$seed"
if ZOVIK_WINDOWS_DEPS_SEED=require deps "$work/c" 2>"$work/err" >/dev/null; then fail "a damaged seed was used"; fi
grep -q "seed $seed is NOT used: its SHA-256 does not match" "$work/err" || fail "message: $(cat "$work/err")"
[ ! -e "$work/c/$key" ] || fail "a damaged seed was unpacked"
[ "$(deps "$work/c" --state 2>/dev/null)" = "missing $work/c/$key" ] || fail "state with a damaged seed"
cp "$work/good-seed" "$seed"
: >"$work/prebuilt/SHA256SUMS"
if ZOVIK_WINDOWS_DEPS_SEED=require deps "$work/c" 2>"$work/err" >/dev/null; then fail "an unlisted seed was used"; fi
grep -q "seed $seed is NOT used: .*SHA256SUMS has no line for it" "$work/err" || fail "message: $(cat "$work/err")"
echo "windows-deps seed: all checks passed"
