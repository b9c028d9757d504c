# Text to roff, for the man page scripts (manpage.sh, relay_manpage.sh),
# which put these functions before their own awk programs. Backslashes and
# hyphens are escaped, Markdown code spans become bold, a leading dot or
# quote is made literal. Literal replacements only: awk's gsub treats
# backslashes differently from one awk to the next.
function replace(s, from, to,    out, i) {
  out = ""
  while ((i = index(s, from)) > 0) {
    out = out substr(s, 1, i - 1) to
    s = substr(s, i + length(from))
  }
  return out s
}
function roff(s,    out, i, j) {
  s = replace(s, "\\", "\\e")
  s = replace(s, "-", "\\-")
  out = ""
  while ((i = index(s, "`")) > 0 && (j = index(substr(s, i + 1), "`")) > 0) {
    out = out substr(s, 1, i - 1) "\\fB" substr(s, i + 1, j - 1) "\\fR"
    s = substr(s, i + j + 1)
  }
  s = out s
  if (substr(s, 1, 1) == "." || substr(s, 1, 1) == "\047") s = "\\&" s
  return s
}
