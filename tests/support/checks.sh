# Counting checks in the test scripts, sourced by them: `result NAME ok` or
# `result NAME "what went wrong"` records one check and prints PASS or FAIL;
# `verdict NAME "$problems"` passes when the list of problems is empty. The
# script prints "$passed passed, $failed failed" at its end.
passed=0
failed=0

# Records one check: "ok" or the reason it failed.
result() {
    if [ "$2" = ok ]; then
        passed=$((passed + 1))
        echo "PASS $1"
    else
        failed=$((failed + 1))
        echo "FAIL $1: $2"
    fi
}

# Records a check from a list of problems: none is a pass.
verdict() {
    if [ -z "$2" ]; then result "$1" ok; else result "$1" "$2"; fi
}
