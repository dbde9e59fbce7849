#!/usr/bin/env bash
# Checks a built nivora.dll: it imports system DLLs only and exports exactly
# the expected names. Usage: check-dll.sh DLL ARCH (x64 or x86)
set -euo pipefail
dll=$1
arch=$2
here=$(cd "$(dirname "$0")" && pwd)
case $arch in
  x64) objdump=x86_64-w64-mingw32-objdump ;;
  x86) objdump=i686-w64-mingw32-objdump ;;
  *) echo "unknown arch $arch" >&2; exit 2 ;;
esac

dump=$($objdump -p "$dll")
status=0

allowed='^(kernel32|msvcrt|ws2_32|iphlpapi|crypt32|ole32|oleaut32|rpcrt4|user32|advapi32)\.dll$'
while read -r name; do
  lower=$(tr 'A-Z' 'a-z' <<<"$name")
  if ! grep -Eq "$allowed" <<<"$lower"; then
    echo "$dll: imports $name, which is not a system DLL" >&2
    status=1
  fi
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$dump")

actual=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
expected=$(grep -v '^#' "$here/exports-$arch.txt" | sed '/^$/d' | sort)
missing=$(comm -13 <(echo "$actual") <(echo "$expected"))
extra=$(comm -23 <(echo "$actual") <(echo "$expected"))
if [ -n "$missing" ]; then
  echo "$dll: missing exports:" >&2; echo "$missing" >&2; status=1
fi
if [ -n "$extra" ]; then
  echo "$dll: unexpected exports:" >&2; echo "$extra" >&2; status=1
fi
if grep -q '@[0-9]' <<<"$actual"; then
  echo "$dll: decorated export names" >&2; status=1
fi
[ $status -eq 0 ] && echo "$dll ($arch): imports and exports as expected"
exit $status
