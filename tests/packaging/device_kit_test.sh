#!/usr/bin/env bash
# The device kit (device/) covers what the library uses, as its code states
# it (src/, include/):
#   - every device node (the paths in string literals, and the node directory
#     joined with each channel name the library waits for as a node) and every
#     DMA-BUF heap it allocates from: a ueventd line (0660) and a file label;
#   - every sysfs file: a ueventd sysfs line and a genfscon that covers it;
#   - every database directory and file: an init mkdir (0770) for each
#     directory and a file label that matches it;
#   - the SP image directory: read in the sample domain's rules;
#   - every property name: a property_contexts entry and set_prop of its type;
#   - every ioctl code (the codes the code checks with a static assertion,
#     static_assert or the drivers' header's VEKAR_DRIVER_CHECK):
#     an allowxperm that holds its number.
#
#   device_kit_test.sh SOURCE_DIR
set -euo pipefail
src=$1
kit=$src/device
status=0
fail() { echo "device_kit_test: $*" >&2; status=1; }

# The code without its comments: lines that are comments are dropped and
# trailing // comments cut (no path or name in the code holds "//").
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vekar-kit.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
find "$src/src" "$src/include" \( -name '*.h' -o -name '*.cc' \) -print0 | sort -z | xargs -0 sed -e 's|^[[:space:]]*//.*||' \
  -e 's|^[[:space:]]*/\?\*.*||' -e 's|[[:space:]]//.*||' >"$tmp/code"
code() { cat "$tmp/code"; }
literals() { code | grep -o "\"$1[^\"]*\"" | tr -d '"' | sort -u; }
ueventd=$kit/ueventd.vekar.rc init=$kit/init.vekar.rc
fc=$kit/sepolicy/file_contexts genfs=$kit/sepolicy/genfs_contexts props=$kit/sepolicy/property_contexts
te=$(cat "$kit"/sepolicy/*.te)
for f in "$ueventd" "$init" "$fc" "$genfs" "$props"; do [ -s "$f" ] || fail "$f missing"; done
[ $status -eq 0 ] || exit 1

# file_label PATH: the first file_contexts entry whose expression matches it.
file_label() {
  local re label
  while read -r re label _; do
    case "$re" in ''|'#'*) continue ;; esac
    [[ $1 =~ ^${re}$ ]] && { echo "$label"; return 0; }
  done <"$fc"
  return 1
}

# ---- device nodes and heaps ----
nodes=$(literals /dev/ | grep -v '/$' || true)
node_dir=$(literals /dev/ | grep '/$' || true)
if [ -n "$node_dir" ]; then
  for name in $(code | grep -o 'wait_node_ready([^,]*, *[A-Za-z_]*)' | sed 's/.*, *\([A-Za-z_]*\))/\1/' | sort -u); do
    value=$(code | sed -n "s/.*[[:space:]]$name\[\][[:space:]]*=[[:space:]]*\"\([^\"]*\)\".*/\1/p" | head -1)
    [ -n "$value" ] || { fail "the node name $name has no value in the code"; continue; }
    nodes+=$'\n'"$node_dir$value"
  done
fi
heaps=$(code | sed -n 's/.*{"\([^"]*\)", 0x[0-9A-Fa-f]*u*, \(true\|false\)}.*/\1/p' | sort -u)
[ -n "$heaps" ] || fail "no DMA-BUF heap names found in the code"
for heap in $heaps; do nodes+=$'\n'"/dev/dma_heap/$heap"; done
count=0
for node in $(echo "$nodes" | sort -u); do
  count=$((count + 1))
  awk -v n="$node" '$1 == n && $2 == "0660" { found = 1 } END { exit !found }' "$ueventd" ||
    fail "$node: no ueventd line with mode 0660 in $ueventd"
  file_label "$node" >/dev/null || fail "$node: no label in $fc"
done
[ $count -ge 4 ] || fail "only $count device nodes found in the code"

# ---- sysfs files ----
sysfs=$(literals /sys/ | grep -v '/$' || true)
[ -n "$sysfs" ] || fail "no sysfs files found in the code"
for f in $sysfs; do
  dir=${f%/*} attr=${f##*/}
  awk -v d="$dir" -v a="$attr" '$1 == d && $2 == a { found = 1 } END { exit !found }' "$ueventd" ||
    fail "$f: no ueventd sysfs line in $ueventd"
  covered=0
  while read -r kw fs path _; do
    [ "$kw" = genfscon ] && [ "$fs" = sysfs ] || continue
    [[ ${f#/sys} == "$path" || ${f#/sys} == "$path"/* ]] && covered=1
  done <"$genfs"
  [ $covered = 1 ] || fail "$f: no genfscon sysfs entry covers it in $genfs"
done

# ---- the database: directories and files ----
dirs=$(literals /mnt/ | sed 's|/$||' | while read -r p; do
  # A path whose last part has a dot is a file: its directory is listed.
  case "${p##*/}" in *.*) echo "${p%/*}" ;; *) echo "$p" ;; esac
done | sort -u)
[ -n "$dirs" ] || fail "no database directories found in the code"
for d in $dirs; do
  grep -Eq "^[[:space:]]*mkdir[[:space:]]+$d/?[[:space:]]+0770[[:space:]]" "$init" || fail "$d: no mkdir with mode 0770 in $init"
done
for p in $(literals /mnt/ | sed 's|/$||'); do
  file_label "$p" >/dev/null || fail "$p: no label in $fc"
  file_label "$p/a_file.tmp" >/dev/null || fail "$p: the files inside have no label in $fc"
done

# ---- the SP images ----
for d in $(literals /vendor/ | sed 's|/$||'); do
  grep -qF "$d" <<<"$te" || fail "$d: the sample domain's rules do not say how it is read"
done

# ---- properties ----
names=$(code | sed -n 's/.*PROP[A-Z_]*[[:space:]]*"\([^"]*\)".*/\1/p; s/.*Prop[A-Za-z]*\[\][[:space:]]*=[[:space:]]*"\([^"]*\)".*/\1/p' | sort -u)
[ -n "$names" ] || fail "no property names found in the code"
for p in $names; do
  type=$(awk -v p="$p" '!/^#/ && NF >= 2 && (index(p, $1) == 1 || index($1, p) == 1) { split($2, c, ":"); print c[3]; exit }' "$props")
  if [ -z "$type" ]; then
    fail "$p: no entry in $props"
  elif ! grep -Eq "set_prop\([a-z_]+, *$type\)" <<<"$te"; then
    fail "$p: its type $type is set by no domain (set_prop) in device/sepolicy"
  fi
done

# ---- ioctl codes ----
# The numbers allowxperm gives (the low 16 bits of a code: type and number).
allowed=$(grep -o 'allowxperm[^;]*ioctl *{[^}]*}' <<<"$te" | sed 's/.*{\(.*\)}/\1/' | tr ' ' '\n' | grep . || true)
in_allowed() {  # NUMBER
  local item lo hi
  for item in $allowed; do
    lo=${item%-*} hi=${item#*-}
    [ $(($1)) -ge $((lo)) ] && [ $(($1)) -le $((hi)) ] && return 0
  done
  return 1
}
codes=$(code | sed -En 's/.*(static_assert|_Static_assert|_CHECK)\(([A-Z_][A-Z0-9_]*) == (0x[0-9A-Fa-f]*)u*[,)].*/\2 \3/p' | sort -u |
  while read -r name value; do
    # The command codes among the asserted constants: defined with _IO*() in
    # the code, or passed to ioctl().
    if grep -Eq "$name[[:space:]]*=[[:space:]]*_IO[RW]*\(|define[[:space:]]+$name[[:space:]]+_IO[RW]*\(|ioctl\([^,]*, *$name[,)]" "$tmp/code"; then
      echo "$name $value"
    fi
  done)
[ "$(echo "$codes" | grep -c .)" -ge 10 ] || fail "only $(echo "$codes" | grep -c .) ioctl codes found in the code"
while read -r name value; do
  [ -n "$name" ] || continue
  in_allowed $((value & 0xffff)) || fail "$name ($value): no allowxperm in device/sepolicy allows $(printf '0x%x' $((value & 0xffff)))"
done <<<"$codes"

[ $status -eq 0 ] && echo "device_kit_test: the kit covers $count nodes, $(echo "$sysfs" | wc -w) sysfs files," \
  "$(echo "$dirs" | wc -w) directories, $(echo "$names" | wc -w) property names, $(echo "$codes" | grep -c .) ioctl codes"
exit $status
