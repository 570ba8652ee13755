#!/usr/bin/env bash
# Fails when an include runs against the layer order of src/:
#   platform → settings → printing → database → journal → server → service | ui → app
# A module includes only from its own layer and the layers before it (service
# and ui are siblings: neither includes the other). Qt headers are allowed only
# in the page module (printing/page), the database's Qt layer (database/qt) and
# the desktop windows (ui); nothing outside printing/page includes from it.
# Windows' own headers appear only in the Win32 halves (*_win32.cpp and
# *_win32.hpp) of platform, printing/page and service.
set -euo pipefail
src=${1:-$(dirname "$0")/../src}
cd "$src"

rank() {
  case $1 in
    platform) echo 0 ;; settings) echo 1 ;; printing) echo 2 ;; database) echo 3 ;;
    journal) echo 4 ;; server) echo 5 ;; service | ui) echo 6 ;; app) echo 7 ;; *) echo -1 ;;
  esac
}

bad=0
while IFS= read -r file; do
  from=${file%%/*}
  from_rank=$(rank "$from")
  while IFS= read -r line; do
    inc=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*/\1/' <<<"$line")
    case $line in
      *'"'*)
        to=${inc%%/*}
        to_rank=$(rank "$to")
        [ "$to_rank" -lt 0 ] && continue   # a header beside the file, or a library's
        if [ "$to_rank" -gt "$from_rank" ] || { [ "$to_rank" -eq 6 ] && [ "$from" != "$to" ] && [ "$from_rank" -eq 6 ]; }; then
          echo "$file: includes $inc (layer $to after $from)"
          bad=1
        fi
        if [[ $inc == printing/page/* && $file != printing/page/* ]]; then
          echo "$file: includes $inc (the page module is loaded at run time, not linked)"
          bad=1
        fi
        ;;
      *)
        if [[ ${inc,,} =~ ^(windows|winsock2|ws2tcpip|winspool|iphlpapi|bcrypt|sddl|aclapi|shellapi|winsvc|io)\.h$ ]]; then
          case $file in
            platform/*_win32.* | printing/page/*_win32.* | service/*_win32.*) ;;
            *) echo "$file: includes <$inc> (Windows headers belong to the Win32 halves)"; bad=1 ;;
          esac
        fi
        if [[ $inc =~ ^Q[A-Za-z]*(/|$) ]]; then
          case $file in
            printing/page/* | database/qt/* | ui/*) ;;
            *) echo "$file: includes <$inc> (Qt belongs to printing/page, database/qt and ui)"; bad=1 ;;
          esac
        fi
        ;;
    esac
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sed 's#^\./##' | sort)

if [ "$bad" -ne 0 ]; then
  echo "check-layers: includes against the layer order (see HACKING.md)" >&2
  exit 1
fi
echo "check-layers: every include follows the layer order"
