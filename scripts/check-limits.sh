#!/bin/sh
# Fails when a figure of docs/limits.md differs from the constant that sets it. Every row of a bounds
# table (header "| What | Figure | Beyond it | Set in |") names its file and constant in the last cell,
# as `path/to/file.h` `kName`; the row's figure (its first number, commas as thousands separators)
# must equal the constant's literal value. The figure's unit is read as the constant counts: KiB and
# MiB are multiplied out, and s means 1000 ms where the constant's name counts milliseconds ("Ms").
# Usage: scripts/check-limits.sh [source folder]
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2
[ -f docs/limits.md ] || { echo "docs/limits.md: missing"; exit 1; }
exec awk -F'|' '
function fail(message) {
    printf "docs/limits.md:%d: %s\n", FNR, message
    status = 1
}

function hexValue(text,    value, i, digit) {
    value = 0
    for (i = 3; i <= length(text); ++i) {
        digit = index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
        value = value * 16 + digit
    }
    return value
}

# A small evaluator for initialisers: numbers, ( ), *, +, - and <<, over the tokens in tok[].
function primary(    value) {
    if (tok[pos] == "(") {
        ++pos
        value = sum()
        if (tok[pos++] != ")")
            bad = 1
        return value
    }
    if (tok[pos] ~ /^0[xX][0-9A-Fa-f]+$/)
        return hexValue(tok[pos++])
    if (tok[pos] ~ /^[0-9]+$/)
        return tok[pos++] + 0
    bad = 1
    ++pos
    return 0
}
function product(    value) {
    value = primary()
    while (tok[pos] == "*") {
        ++pos
        value *= primary()
    }
    return value
}
function sum(    value) {
    value = product()
    while (tok[pos] == "+" || tok[pos] == "-")
        value = tok[pos++] == "+" ? value + product() : value - product()
    return value
}
function shift(    value, count) {
    value = sum()
    while (tok[pos] == "<<") {
        ++pos
        count = sum()
        while (count-- > 0)
            value *= 2
    }
    return value
}
function evaluate(expression,    rest, n, value) {
    gsub(/\047/, "", expression)
    # Casts such as size_t(8) and suffixes such as 16u.
    gsub(/(u?int[0-9]*_t|size_t|unsigned|int|long)\(/, "(", expression)
    gsub(/[ \t]+/, "", expression)
    n = 0
    rest = expression
    while (rest != "") {
        if (match(rest, /^0[xX][0-9A-Fa-f]+/) || match(rest, /^[0-9]+/) || match(rest, /^<</) || match(rest, /^[-()*+]/)) {
            tok[++n] = substr(rest, 1, RLENGTH)
            rest = substr(rest, RLENGTH + 1)
            if (tok[n] ~ /^[0-9]/)
                sub(/^[uUlL]+/, "", rest)
        } else {
            return "?"
        }
    }
    tok[n + 1] = ""
    pos = 1
    bad = 0
    value = shift()
    return bad || pos != n + 1 ? "?" : sprintf("%.0f", value)
}

# The value of constant name in file path: "?" when it is no literal, "" when absent, a list when
# the file gives it several values.
function constantValue(path, name,    line, found, at, expression, value, values, count) {
    count = 0
    values = ""
    while ((getline line < path) > 0) {
        if (!match(line, "(^|[^A-Za-z0-9_:.])" name "[ \t]*(=[^=]|\\{)"))
            continue
        expression = substr(line, RSTART + RLENGTH - 1)
        sub(/^[={][ \t]*/, "", expression)
        sub(/[;},].*/, "", expression)
        value = evaluate(expression)
        if (index(" " values " ", " " value " ") == 0) {
            values = values (count++ ? " " : "") value
        }
    }
    close(path)
    return values
}

/^\| *What *\| *Figure *\| *Beyond it *\| *Set in *\|/ { inTable = 1; ++tables; next }
inTable && /^\|[- |]*$/ { next }
!inTable || !/^\|/ { inTable = 0; next }
{
    figure = $3
    place = $5
    path = ""
    name = ""
    rest = place
    while (match(rest, /`[^`]*`/)) {
        word = substr(rest, RSTART + 1, RLENGTH - 2)
        rest = substr(rest, RSTART + RLENGTH)
        if (path == "" && word ~ /\//)
            path = word
        else if (name == "" && word ~ /^[A-Za-z_][A-Za-z0-9_]*$/)
            name = word
    }
    if (path == "" || name == "") {
        fail("names no `file` and `constant`:" place)
        next
    }
    if ((getline probe < path) < 0) {
        fail(path ": no such file")
        next
    }
    close(path)
    value = constantValue(path, name)
    if (value == "") {
        fail(path ": no constant " name)
        next
    }
    if (value ~ / /) {
        fail(path ": " name " has several values: " value)
        next
    }
    if (value == "?") {
        fail(path ": " name " is not a literal")
        next
    }
    gsub(/\*/, "", figure)
    if (!match(figure, /[0-9][0-9,]*(\.[0-9]+)?/)) {
        fail("no figure: " figure)
        next
    }
    number = substr(figure, RSTART, RLENGTH)
    unit = substr(figure, RSTART + RLENGTH)
    gsub(/,/, "", number)
    sub(/^[ \t]+/, "", unit)
    match(unit, /^[A-Za-z]*/)
    unit = substr(unit, 1, RLENGTH)
    factor = 1
    if (unit == "KiB")
        factor = 1024
    else if (unit == "MiB")
        factor = 1048576
    else if (unit == "s" && name ~ /Ms/)
        factor = 1000
    stated = number * factor
    if (stated != int(stated) || sprintf("%.0f", stated) != value) {
        fail("figure " number (unit == "" ? "" : " " unit) " differs from " name " = " value " in " path)
        next
    }
    ++checked
}
END {
    if (tables == 0)
        fail("no bounds table")
    printf "%d figures of docs/limits.md match their constants\n", checked
    exit status
}' docs/limits.md
