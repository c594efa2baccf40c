#!/usr/bin/env bash
# Makes the small video clips that the clipfeed tests and the camera demo play, with Debian's ffmpeg
# command-line tool (installed here when it is missing). The clips are committed: run this only to
# change them, then commit what it wrote.
#
# Usage: tests/data/make-clips.sh [CLIPS_DIR [DEMO_CLIP]]
#   CLIPS_DIR  default: tests/data/clips
#   DEMO_CLIP  default: examples/camera-demo.mov
#
# Every clip is a QuickTime file of at most two seconds at a low resolution (the discovery clips,
# 1920x1080, 1080x1920 and 640x480, have one second at five frames per second), x264 with one
# thread and bit-exact muxing so that a second run gives the same bytes for the same tool version.
set -euo pipefail

readonly ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
readonly OUT=${1:-$ROOT/tests/data/clips}
readonly DEMO=${2:-$ROOT/examples/camera-demo.mov}

if ! command -v ffmpeg >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -q -y install ffmpeg </dev/null
  else
    sudo env DEBIAN_FRONTEND=noninteractive apt-get -q -y install ffmpeg </dev/null
  fi
fi

mkdir -p "$OUT" "$(dirname "$DEMO")"

FF=(ffmpeg -hide_banner -loglevel error -y)
H264=(-c:v libx264 -preset veryfast -pix_fmt yuv420p -threads 1 -crf 35 -flags:v +bitexact)
AAC=(-c:a aac -b:a 32k -ac 2 -flags:a +bitexact)
MOV=(-movflags +faststart -fflags +bitexact -map_metadata -1)

# A test picture of SIZE at RATE frames per second for SECONDS, and a tone of the same length.
video() { printf 'testsrc=size=%s:rate=%s:duration=%s' "$1" "$2" "$3"; }
tone() { printf 'sine=frequency=440:sample_rate=48000:duration=%s' "$1"; }

# H.264 (no B-frames, an IDR each second) with stereo AAC: the plain case.
"${FF[@]}" -f lavfi -i "$(video 320x180 25 2)" -f lavfi -i "$(tone 2)" \
  "${H264[@]}" -bf 0 -g 25 "${AAC[@]}" "${MOV[@]}" "$OUT/h264-aac.mov"

# Four slices per picture: every access unit holds four slice units behind length fields.
"${FF[@]}" -f lavfi -i "$(video 320x180 25 1)" \
  "${H264[@]}" -bf 0 -x264-params slices=4 "${MOV[@]}" "$OUT/h264-slices.mov"

# B-frames: packets in decoding order, two B-frames between references.
"${FF[@]}" -f lavfi -i "$(video 320x180 25 1)" \
  "${H264[@]}" -bf 2 -x264-params b-adapt=0 "${MOV[@]}" "$OUT/h264-bframes.mov"

# Motion JPEG: no codec configuration record.
"${FF[@]}" -f lavfi -i "$(video 160x90 10 1)" \
  -c:v mjpeg -q:v 12 -pix_fmt yuvj420p -flags:v +bitexact "${MOV[@]}" "$OUT/mjpeg.mov"

# MPEG-4 Part 2 alone, and in front of an H.264 stream of another size.
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" \
  -c:v mpeg4 -q:v 10 -flags:v +bitexact "${MOV[@]}" "$OUT/mpeg4.mov"
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" -f lavfi -i "$(video 320x180 25 1)" \
  -map 0:v -map 1:v "${H264[@]}" -bf 0 -c:v:0 mpeg4 -q:v:0 10 "${MOV[@]}" "$OUT/mpeg4-h264.mov"

# Audio only.
"${FF[@]}" -f lavfi -i "$(tone 1)" "${AAC[@]}" "${MOV[@]}" "$OUT/audio-only.mov"

# Two H.264 streams, 320x180 first and 160x90 second.
"${FF[@]}" -f lavfi -i "$(video 320x180 25 1)" -f lavfi -i "$(video 160x90 25 1)" \
  -map 0:v -map 1:v "${H264[@]}" -bf 0 "${MOV[@]}" "$OUT/two-h264.mov"

# The plain clip cut at 60 %: the index is whole, the media data ends inside a packet.
size=$(stat -c %s "$OUT/h264-aac.mov")
head -c $((size * 6 / 10)) "$OUT/h264-aac.mov" >"$OUT/truncated.mov"

# A video stream that never decodes to a picture: one IDR at the start, removed with its SEI, so
# every packet is a P picture whose references are missing.
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" \
  "${H264[@]}" -bf 0 -x264-params keyint=1000:scenecut=0 \
  -bsf:v 'filter_units=remove_types=5|6' "${MOV[@]}" "$OUT/never-decodes.mov"

# A video stream with its configuration but no packet at all: the plain clip with the video
# track's sample count (the first 'stsz' box, 8 bytes into its body) set to 0.
cp "$OUT/h264-aac.mov" "$OUT/no-video-packets.mov"
stsz=$(grep -boa stsz "$OUT/no-video-packets.mov" | head -n 1 | cut -d: -f1)
printf '\0\0\0\0' | dd of="$OUT/no-video-packets.mov" bs=1 seek=$((stsz + 12)) conv=notrunc status=none

# A clip trimmed the common way, by stream copy from 1.3 s of a clip with a key frame each second
# and B-frames: its first packets (from the key frame at 1 s) lie before time 0 of an edit list.
"${FF[@]}" -f lavfi -i "$(video 160x90 25 4)" -f lavfi -i "$(tone 4)" \
  "${H264[@]}" -bf 2 -g 25 "${AAC[@]}" "${MOV[@]}" "$OUT/untrimmed.tmp.mov"
"${FF[@]}" -ss 1.3 -i "$OUT/untrimmed.tmp.mov" -c copy "${MOV[@]}" "$OUT/trimmed.mov"
rm -f "$OUT/untrimmed.tmp.mov"

# The discovery clips: landscape 1080p with AAC, portrait, and 640x480.
"${FF[@]}" -f lavfi -i "$(video 1920x1080 5 1)" -f lavfi -i "$(tone 1)" \
  "${H264[@]}" -bf 0 "${AAC[@]}" "${MOV[@]}" "$OUT/hd-1080p.mov"
"${FF[@]}" -f lavfi -i "$(video 1080x1920 5 1)" \
  "${H264[@]}" -bf 0 "${MOV[@]}" "$OUT/portrait-1080x1920.mov"
"${FF[@]}" -f lavfi -i "$(video 640x480 5 1)" -f lavfi -i "$(tone 1)" \
  "${H264[@]}" -bf 0 "${AAC[@]}" "${MOV[@]}" "$OUT/vga-640x480.mov"

# The demo camera: four seconds of the test picture with its frame counter, with a tone.
"${FF[@]}" -f lavfi -i "$(video 320x180 25 4)" -f lavfi -i "$(tone 4)" \
  "${H264[@]}" -bf 2 -g 50 "${AAC[@]}" "${MOV[@]}" "$DEMO"

ls -l "$OUT" "$DEMO"
