# Turns a CLI11 --help into man page text: the description and the usage line as paragraphs,
# each group heading in bold, each option a tagged paragraph (.TP) whose text man fills to the
# reader's width. CLI11 writes an option's names, its value and its "Excludes:" in a column of
# 30 characters and the description after it, or on the next line when the names are longer.
function roff(text) {
    gsub(/\\/, "\\e", text)
    gsub(/-/, "\\-", text)
    if (text ~ /^[.']/) text = "\\&" text
    return text
}
function flush() {
    if (names == "") return
    print ".TP"
    print tag
    print roff(description pending_excludes)
    names = ""
    description = ""
}
function option(line,    head, value, excludes, at) {
    flush()
    head = line
    sub(/^ +/, "", head)
    description = ""
    if (length(line) > 30 && substr(line, 29, 2) == "  ") {
        description = substr(line, 31)
        sub(/^ +/, "", description)
        head = substr(line, 3, 28)
    }
    sub(/ +$/, "", head)
    excludes = ""
    if ((at = index(head, " Excludes: ")) > 0) {
        excludes = substr(head, at + 11)
        head = substr(head, 1, at - 1)
    }
    names = head
    value = ""
    if ((at = index(head, " ")) > 0) {
        value = substr(head, at + 1)
        names = substr(head, 1, at - 1)
    }
    gsub(/,/, ", ", names)
    tag = "\\fB" roff(names) "\\fR"
    if (value != "") tag = tag " \\fI" roff(value) "\\fR"
    if (excludes != "") pending_excludes = " (not with " excludes ")"
    else pending_excludes = ""
}
/^Usage: / {
    flush()
    print ".PP"
    print "\\fBUsage:\\fR " roff(substr($0, 8))
    next
}
/^[^ ].*:$/ && !/^Usage/ {
    flush()
    print ".PP"
    print "\\fB" roff($0) "\\fR"
    next
}
/^  +-|^  [A-Z]/ && !/^          / {
    option($0)
    next
}
/^          / && names != "" {
    text = $0
    sub(/^ +/, "", text)
    description = description (description == "" ? "" : " ") text
    next
}
/^$/ { flush(); next }
{
    flush()
    print ".PP"
    print roff($0)
}
END { flush() }
