#!/bin/sh
# Writes THIRD-PARTY-NOTICES: the copyright notices and licences of the
# libraries a portable build links into its programs, each under the version
# that build found (cmake/packaging.cmake passes them). The texts come from
# the Debian packages the build compiled against (their copyright files in
# /usr/share/doc, the same for every architecture) and, for the Apache
# licence, which those files only name, from /usr/share/common-licenses.
#
#   packaging/third_party_notices.sh OUTPUT OPENSSL BOOST ZLIB FMT GCC
set -eu

if [ $# -ne 6 ]; then
  echo "usage: $0 OUTPUT OPENSSL_VERSION BOOST_VERSION ZLIB_VERSION FMT_VERSION GCC_VERSION" >&2
  exit 2
fi
output=$1 openssl=$2 boost=$3 zlib=$4 fmt=$5 gcc=$6
for version in "$openssl" "$boost" "$zlib" "$fmt" "$gcc"; do
  case "$version" in
    '' | *[!0-9.]*) echo "$0: not a version: '$version'" >&2; exit 1 ;;
  esac
done

docs=/usr/share/doc
gcc_copyright=$docs/gcc-${gcc%%.*}-base/copyright
apache=/usr/share/common-licenses/Apache-2.0
for file in "$docs/libssl-dev/copyright" "$docs/libboost-json${boost%.*}-dev/copyright" \
  "$docs/zlib1g-dev/copyright" "$docs/libfmt-dev/copyright" "$gcc_copyright" "$apache"; do
  [ -r "$file" ] || { echo "$0: cannot read $file" >&2; exit 1; }
done

# dep5 FILE: the copyright lines of a machine-readable copyright file's
# "Files: *" paragraph, then the text of the licence paragraph it names,
# unindented (" ." lines become blank).
dep5() {
  awk '
    BEGIN { RS = ""; FS = "\n" }
    /^Files: \*\n/ && !holders {
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^Copyright:/) { sub(/^Copyright: */, "", $i); holders = $i; in_holders = 1 }
        else if (in_holders && $i ~ /^[ \t]/) { sub(/^[ \t]+/, "", $i); holders = holders "\n" $i }
        else { in_holders = 0 }
        if ($i ~ /^License:/) { licence = $i; sub(/^License: */, "", licence) }
      }
      next
    }
    { paragraphs[++n] = $0 }
    END {
      print "Copyright " holders; print ""
      for (p = 1; p <= n; p++) {
        if (index(paragraphs[p], "License: " licence "\n") != 1) continue
        count = split(paragraphs[p], lines, "\n")
        for (i = 2; i <= count; i++) {
          line = substr(lines[i], 2)
          print (line == "." ? "" : line)
        }
        exit
      }
    }' "$1"
}

# heading TITLE: a line of its own between rules.
heading() {
  printf '\n%s\n%s\n%s\n\n' \
    "================================================================================" \
    "$1" \
    "================================================================================"
}

{
  echo "Third-party notices"
  echo
  echo "The getquorvanel programs are linked statically with the libraries below,"
  echo "at the versions given. Their copyright notices and licences follow."

  heading "OpenSSL $openssl (Apache License 2.0)"
  dep5 "$docs/libssl-dev/copyright"
  echo
  echo "The full text of the Apache License 2.0 follows."
  echo
  cat "$apache"

  heading "Boost $boost (Boost Software License 1.0)"
  dep5 "$docs/libboost-json${boost%.*}-dev/copyright"

  heading "zlib $zlib (zlib License)"
  dep5 "$docs/zlib1g-dev/copyright"

  heading "{fmt} $fmt (MIT License)"
  dep5 "$docs/libfmt-dev/copyright"

  heading "GCC $gcc runtime: libstdc++ and libgcc (GPL 3 with the GCC Runtime Library Exception 3.1)"
  # The statement that names the runtime libraries' licence, then the
  # exception itself, as the compiler's copyright file words them.
  awk '/^GCC is Copyright/ { on = 1 } /^ - libgcc/ { exit } on' "$gcc_copyright"
  echo " - libgcc"
  echo " - libstdc++-v3"
  echo
  # The exception ends with its section 2, whose one paragraph closes on
  # "the license of GCC.".
  awk '/^GCC RUNTIME LIBRARY EXCEPTION$/ { on = 1 }
    on { print }
    on && /^2\. No Weakening/ { last = 1 }
    last && /license of GCC\.$/ { exit }' "$gcc_copyright"
} >"$output.tmp"
mv "$output.tmp" "$output"
