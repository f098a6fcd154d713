#!/usr/bin/env bash
# Makes the voice-activity test recording: three spoken lines (espeak-ng) with silences spliced in
# (sox), 16 kHz mono 16-bit. The second gap is shorter than the filter's minimum silence, the third
# longer, so the recording holds two speech chunks. Run by hand; the result is kept as a fixture.
set -euo pipefail
out=${1:-"$(cd "$(dirname "$0")/.." && pwd)/fixtures/speech_silences.wav"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
say() { espeak-ng -v en-us -s 160 -w "$tmp/raw_$1.wav" "$2"; sox "$tmp/raw_$1.wav" -r 16000 -c 1 -b 16 "$tmp/$1.wav"; }
quiet() { sox -n -r 16000 -c 1 -b 16 "$tmp/$1.wav" trim 0 "$2"; }
say one "invite Thrall to the party"
say two "looking for a healer for the dungeon"
say three "meet me at the flight master"
quiet lead 0.7
quiet short 1.2
quiet long 3.1
quiet tail 2.3
sox "$tmp/lead.wav" "$tmp/one.wav" "$tmp/short.wav" "$tmp/two.wav" "$tmp/long.wav" "$tmp/three.wav" \
    "$tmp/tail.wav" "$out"
soxi "$out"
