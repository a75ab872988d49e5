#!/usr/bin/env bash
# Makes the fuzzer's seed corpus in OUT: demos from the project's generator
# and small cuts of the real demos in ../shared/data (whole blocks only, so
# that every cut still reads). The corpus is build output: never commit it.
#
# usage: tests/fuzz/make-seeds.sh OUT DEMOGEN
set -euo pipefail

out=${1:?usage: make-seeds.sh OUT DEMOGEN}
demogen=${2:?usage: make-seeds.sh OUT DEMOGEN}
repo=$(cd "$(dirname "$0")/../.." && pwd)
data="$repo/../shared/data"
mkdir -p "$out"

# Generated demos: the sample, a few level sets, plain frame blocks.
"$demogen" sample "$out/gen-sample.dem"
"$demogen" levels "$out/gen-one.dem" e1m1
"$demogen" levels "$out/gen-two.dem" e1m1 e1m2
"$demogen" levels "$out/gen-repeat.dem" e1m3 e1m3 e1m3
"$demogen" levels "$out/gen-odd-names.dem" "dm/x y" "" e2m1
"$demogen" blocks "$out/gen-blocks.dem" 4

# Generated demos of every protocol (short levels: "protocols" writes 40
# frames each): protocol 15 with Nehahra transparency and the other
# extensions quakespasm reads in 15, 666 with and without extensions, 999
# under flag sets giving every coord width (2, 3, 4) and angle width (1, 2, 4),
# including sets no engine writes, levels of different protocols in one demo,
# and the protocols nothing reads (an unknown number, 999 with more flags,
# FTE's extension markers).
gen_protocols() { "$demogen" protocols "$@" >/dev/null; }
gen_protocols "$out/gen-p15-ext.dem" 15+x
gen_protocols "$out/gen-p666.dem" 666
gen_protocols "$out/gen-p666-ext.dem" 666+x 666+x
for flags in 0x00 0x02 0x04 0x08 0x0a 0x12 0x14 0x82 0x8c 0xfe; do
    gen_protocols "$out/gen-p999-$flags.dem" "999/$flags+x"
done
gen_protocols "$out/gen-mixed.dem" 666 999/0x82+x 15+x 999/0x08 666+x 15
gen_protocols "$out/gen-unknown-protocol.dem" 15 3504
gen_protocols "$out/gen-moreflags.dem" 999/0x80000082
gen_protocols "$out/gen-fte2.dem" FTE2:999/0x12
gen_protocols "$out/gen-ftex.dem" 666 FTEX:999/0x12

# Levels with FTE's extensions (vkQuake's FTE2 flags 0x28, every flag its
# client reads, 0x2B, without prediction info, without replacement deltas,
# and flags it refuses), over every protocol and width, every FTE message in
# their frames, and mixed with plain levels as vkQuake records when the
# protocol changes between levels.
gen_protocols "$out/gen-fte-vkquake.dem" FTE2/0x28:999/0x12 FTE2/0x28:999/0x12+x
for level in FTE2/0x2B:15+x FTE2/0x2B:666+x FTE2/0x2B:999/0x00+x FTE2/0x2B:999/0x08+x \
             FTE2/0x2B:999/0x14+x FTE2/0x2B:999/0x82+x FTE2/0x0A:999/0x12+x FTE2/0x20:666+x \
             FTEX/0x40000000:15+x; do
    name=$(echo "$level" | tr '/:+' '---')
    gen_protocols "$out/gen-fte-$name.dem" "$level"
done
gen_protocols "$out/gen-fte-mixed.dem" FTE2/0x28:666+x FTE2/0x28:15 FTE2/0x28:999/0x12+x \
    999/0x82+x FTE2/0x28:999/0x12
gen_protocols "$out/gen-fte-refused.dem" FTE2/0x28:999/0x12 FTE2/0x68:999/0x12

# A level with a print text of 2047 characters, the longest that is read
# whole: its terminator is left over and read as a message of code 0, then a
# no-op closes the block (declared 2051 bytes: 2049 + 1 + 1).
{
    cat "$out/gen-one.dem"
    printf '\003\010\000\000\000\000\000\000\000\000\000\000\000\000\000\000\010'
    head -c 2047 /dev/zero | tr '\0' 'A'
    printf '\000\001'
} > "$out/gen-long-text.dem"

# Little-endian 32-bit word at a byte offset of a file.
word_at() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }

# Writes the first line of demo, then the whole blocks that start in
# [from, from + budget), to target.
cut_blocks() {
    local demo=$1 from=$2 budget=$3 target=$4
    local size first end length
    size=$(stat -c %s "$demo")
    first=$(head -n1 "$demo" | wc -c)
    if (( from < first )); then from=$first; fi
    # Walk the block chain from the first block up to the window's start.
    local at=$first
    while (( at < from && at + 16 <= size )); do
        length=$(word_at "$demo" "$at")
        at=$((at + 16 + length))
    done
    end=$at
    while (( end < at + budget && end + 16 <= size )); do
        length=$(word_at "$demo" "$end")
        if (( end + 16 + length > size )); then break; fi
        end=$((end + 16 + length))
    done
    {
        head -n1 "$demo"
        dd if="$demo" iflag=skip_bytes,count_bytes skip="$at" count="$((end - at))" status=none
    } > "$target"
}

if [ -d "$data" ]; then
    for demo in "$data"/*.dem; do
        name=$(basename "$demo" .dem)
        size=$(stat -c %s "$demo")
        cut_blocks "$demo" 0 4096 "$out/real-$name-start.dem"
        cut_blocks "$demo" $((size / 2)) 2048 "$out/real-$name-middle.dem"
        cut_blocks "$demo" $((size - 2048)) 2048 "$out/real-$name-end.dem"
    done
    # Level changes of the one-go recordings: the end of one level, its
    # "reconnect" block and the next level's first blocks (in 666 and 999 a
    # cut that starts inside a level is read with the wrong widths up to the
    # next server info, as a reader that lost the protocol state would).
    for name in rec15_play sample666_3levels sample999_3levels vkq_fte999_4levels vkq_mixed_5levels; do
        demo="$data/$name.dem"
        [ -f "$demo" ] || continue
        i=0
        for at in $(grep -abo 'reconnect' "$demo" | cut -d: -f1); do
            cut_blocks "$demo" $((at - 2048)) 6144 "$out/real-$name-change$i.dem"
            i=$((i + 1))
        done
    done
    # Whole real recordings of 666, 999 and vkQuake's FTE levels, and re-encodings of the 999 one
    # under other flag sets (float coords as vkQuake writes them, float
    # coords and angles, 24-bit coords, the narrowest widths).
    for name in sample666_3levels sample999_3levels vkq_fte999_4levels vkq_mixed_5levels; do
        [ -f "$data/$name.dem" ] && cp "$data/$name.dem" "$out/real-$name-whole.dem"
    done
    if [ -f "$data/sample999_3levels.dem" ] && command -v python3 >/dev/null; then
        for flags in 0x12 0x14 0x08 0x00; do
            python3 "$repo/tools/reencode999.py" "$data/sample999_3levels.dem" \
                "$out/real-sample999-as-$flags.dem" --flags "$flags"
        done
    fi
    # Damaged recordings, which salvaging converts up to the damaged block: a
    # level change cut inside the next level's server-info block, and a
    # whole recording with zero bytes behind it.
    for seed in "$out"/real-*-change0.dem; do
        [ -f "$seed" ] || continue
        head -c $(($(stat -c %s "$seed") - 1000)) "$seed" > "${seed%.dem}-cut.dem"
    done
    if [ -f "$data/sample15_3levels.dem" ]; then
        { cat "$data/sample15_3levels.dem"; head -c 4096 /dev/zero; } \
            > "$out/real-sample15-zero-filled.dem"
    fi
else
    echo "make-seeds.sh: $data not found; generated seeds only" >&2
fi
echo "make-seeds.sh: $(ls "$out" | wc -l) seeds in $out"
