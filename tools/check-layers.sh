#!/usr/bin/env bash
# Fails when an include runs against the layer order of src/:
#   platform → protocol → settings → printing → database → journal → server → service | desktop → ui | ui_win32 → app
#   platform → protocol → client → app
# A module includes only from its own layer and the layers before it. service
# and desktop are siblings (neither includes the other); the windows (ui, the
# Qt view, and ui_win32, the Win32 view) stand on desktop, never include service
# nor each other. The clients stand beside the server's line: they include only
# platform and protocol, and only the programs include them. Qt headers are allowed only
# in the page module (printing/page) and the desktop windows (ui); nothing outside printing/page includes from it.
# Windows' own headers appear only in the Win32 halves (*_win32.cpp and
# *_win32.hpp) of platform, printing/page and service, and in the Windows
# desktop view (ui_win32, whose files are all Win32 halves).
set -euo pipefail
src=${1:-$(dirname "$0")/../src}
cd "$src"

rank() {
  case $1 in
    platform) echo 0 ;; protocol) echo 1 ;; settings) echo 2 ;; printing) echo 3 ;;
    database) echo 4 ;; journal) echo 5 ;; server) echo 6 ;; service | desktop) echo 7 ;;
    ui | ui_win32) echo 8 ;; client) echo 9 ;; app) echo 10 ;; *) echo -1 ;;
  esac
}

# Includes between the service host and the desktop side, either way.
crosses_sides() {
  case "$1>$2" in
    service\>desktop | service\>ui | service\>ui_win32 | desktop\>service | ui\>service | ui_win32\>service | ui\>ui_win32 | ui_win32\>ui) return 0 ;;
  esac
  return 1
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
        if [ "$to_rank" -gt "$from_rank" ]; then
          echo "$file: includes $inc (layer $to after $from)"
          bad=1
        elif crosses_sides "$from" "$to"; then
          echo "$file: includes $inc (the service and the desktop side never include each other)"
          bad=1
        fi
        if [ "$from" = client ] && [ "$to_rank" -gt 1 ] && [ "$to" != client ]; then
          echo "$file: includes $inc (the clients stand on platform and protocol only)"
          bad=1
        fi
        if [[ $inc == printing/page/* && $file != printing/page/* ]]; then
          echo "$file: includes $inc (the page module is loaded at run time, not linked)"
          bad=1
        fi
        ;;
      *)
        if [[ ${inc,,} =~ ^(windows|winsock2|ws2tcpip|winspool|iphlpapi|bcrypt|sddl|aclapi|shellapi|winsvc|commctrl|io)\.h$ ]]; then
          case $file in
            platform/*_win32.* | printing/page/*_win32.* | service/*_win32.* | ui_win32/*_win32.*) ;;
            *) echo "$file: includes <$inc> (Windows headers belong to the Win32 halves)"; bad=1 ;;
          esac
        fi
        if [[ $inc =~ ^Q[A-Za-z]*(/|$) ]]; then
          case $file in
            printing/page/* | ui/*) ;;
            *) echo "$file: includes <$inc> (Qt belongs to printing/page and ui)"; bad=1 ;;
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
