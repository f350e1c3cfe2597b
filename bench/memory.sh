#!/bin/bash
# Peak resident memory of one gateway process for a large body it keeps in
# memory (text/xml letters and all "&", URL-encoded one field, multipart one
# text field), side by side in one run with a peer reading the same body:
# Python for text/xml, Perl's CGI.pm (Debian libcgi-pm-perl) for forms.
# See bench/memory.py for what is measured.
#
#   bench/memory.sh                         # 32 MiB, build/cgirelay and build/cgirelay-legacy-test
#   SIZE=8 bench/memory.sh                  # quick look
#   SIZE=4 bench/memory.sh                  # with the forms of empty fields
#   SIZE=4 KINDS=empty MAX_FORM_FIELDS=2000000 bench/memory.sh   # those, all fields taken
#   CGIRELAY_BIN=/path/to/cgirelay bench/memory.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
SIZE=${SIZE:-32}
bins=${CGIRELAY_BIN:-"$root/build/cgirelay $root/build/cgirelay-legacy-test"}
for bin in $bins; do
  [ -x "$bin" ] || { echo "no gateway program at $bin (set CGIRELAY_BIN)" >&2; exit 1; }
  echo "== $(basename "$bin")"
  python3 "$here/memory.py" "$bin" "$SIZE"
  echo
done
