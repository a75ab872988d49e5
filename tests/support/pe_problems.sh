# Sourced by the scripts that check Windows executables.
#
# pe_problems EXE MACHINE MAGIC SUBSYSTEM prints what is wrong with EXE, or
# nothing: the machine in the PE header (014c i386, 8664 x86-64), the optional
# header's magic (010b PE32, 020b PE32+), the subsystem (2 GUI, 3 console),
# large-address awareness (flag 0x20) of every 32-bit one, and imports of
# system DLLs only (no MinGW runtime DLL to ship).
pe_problems() {
    local exe=$1 machine=$2 magic=$3 subsystem=$4 dump problems=""
    dump=$(x86_64-w64-mingw32-objdump -p -f "$exe" 2>&1) || { echo "objdump failed: $dump"; return; }
    grep -q "^Magic[[:space:]]*$magic" <<<"$dump" || problems+=" not $magic;"
    grep -q "^Subsystem[[:space:]]*0000000$subsystem" <<<"$dump" || problems+=" subsystem not $subsystem;"
    local header_machine
    header_machine=$(od -An -tx2 -j $(($(od -An -tu4 -j 60 -N4 "$exe") + 4)) -N2 "$exe" | tr -d ' ')
    [ "$header_machine" = "$machine" ] || problems+=" machine 0x$header_machine;"
    local characteristics
    characteristics=$(sed -n 's/^Characteristics[[:space:]]*0x\([0-9a-f]*\).*/\1/p' <<<"$dump" | head -1)
    if [ "$magic" = 010b ] && (((0x${characteristics:-0} & 0x20) == 0)); then
        problems+=" not large-address-aware;"
    fi
    local dll
    for dll in $(sed -n 's/.*DLL Name: //p' <<<"$dump"); do
        case "${dll,,}" in
            kernel32.dll | user32.dll | gdi32.dll | comctl32.dll | comdlg32.dll | shell32.dll | msvcrt.dll | advapi32.dll | ole32.dll) ;;
            *) problems+=" imports $dll;" ;;
        esac
    done
    echo "$problems"
}
