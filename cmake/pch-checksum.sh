#!/usr/bin/env bash
# Compiler launcher of the test programs' precompiled header: runs the compile it is given (ccache, then the
# compiler and its arguments) and writes a checksum of what the header was made from beside it (X.gch.sum), which
# ccache hashes instead of the header (CCACHE_PCH_EXTSUM). GCC does not write the same .gch twice from the same
# input, so keyed on the .gch's bytes every test unit missed the cache once the header had been compiled again
# anywhere (a clone, an evicted entry), and a fresh clone's "warm" build compiled every test program.
# The checksum covers the compiler, the arguments (the checkout's own path left out, as ccache's base directory
# leaves it out) and the preprocessed text of the headers, which is what the precompiled header holds.
set -euo pipefail
"$@"
shift  # ccache; the compiler and its arguments follow
output=
header=
preprocess=()
while [ $# -gt 0 ]; do
  case $1 in
    -o) output=$2; shift 2 ;;
    -include) header=$2; shift 2 ;;
    -MT | -MF) shift 2 ;;
    -MD | -c | -fpch-preprocess | *.cxx) shift ;;
    *) preprocess+=("$1"); shift ;;
  esac
done
case $output in
  *.gch) ;;
  *) exit 0 ;;  # the target's own object, which only uses the header
esac
base=${CCACHE_BASEDIR:-$PWD}
# The header is preprocessed as the input itself: named by -include, GCC would read the .gch just written (and
# as the input it warns that its system_header pragma is outside an included file).
{
  "${preprocess[0]}" --version | head -n 1
  printf '%s\n' "${preprocess[@]//"$base"/}"
  "${preprocess[@]}" -w -E -P -o - "$header"
} | sha256sum > "$output.sum.tmp"
mv "$output.sum.tmp" "$output.sum"
