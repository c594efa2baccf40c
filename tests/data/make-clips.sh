#!/usr/bin/env bash
# Makes the small video clips that the clipfeed tests and the camera demo play, with Debian's ffmpeg
# command-line tool (installed here when it is missing), GStreamer's gst-launch-1.0 (its good and
# bad plug-ins, for an avc3 MP4) and mkvtoolnix's mkvpropedit (for a Matroska track header). The clips are committed: run this only to
# change them, then commit what it wrote.
#
# Usage: tests/data/make-clips.sh [CLIPS_DIR [DEMO_CLIP]]
#   CLIPS_DIR  default: tests/data/clips
#   DEMO_CLIP  default: examples/camera-demo.mov
#
# Every clip is a QuickTime file of at most four seconds at a low resolution (the discovery clips,
# 1920x1080, 1080x1920, 640x480, the rotated and the anamorphic one, have one second at five
# frames per second), x264 or x265 with one thread and bit-exact muxing so that a second run gives
# the same bytes for the same tool version.
set -euo pipefail

readonly ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
readonly OUT=${1:-$ROOT/tests/data/clips}
readonly DEMO=${2:-$ROOT/examples/camera-demo.mov}

readonly TOOLS=(ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  mkvtoolnix)
if ! command -v ffmpeg >/dev/null 2>&1 || ! command -v gst-launch-1.0 >/dev/null 2>&1 \
  || ! command -v mkvpropedit >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -q -y install "${TOOLS[@]}" </dev/null
  else
    sudo env DEBIAN_FRONTEND=noninteractive apt-get -q -y install "${TOOLS[@]}" </dev/null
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

# MPEG-4 Visual alone, and in front of an H.264 stream of another size.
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

# Byte offsets of the video packets of a clip, one a line, in file order.
video_packet_offsets() {
  ffprobe -v quiet -select_streams v:0 -show_entries packet=pos -of csv=p=0 "$1"
}

# Two bad packets among three seconds with a key frame each second, each the last packet before
# a key frame, so that leaving them out loses no reference: packet 24 with a first length field
# that runs past its end in front of its slice (played all the same), packet 49 with its slice
# unit turned into filler data (type 12, left out).
"${FF[@]}" -f lavfi -i "$(video 160x90 25 3)" \
  "${H264[@]}" -bf 0 -g 25 "${MOV[@]}" "$OUT/bad-packets.mov"
pos=$(video_packet_offsets "$OUT/bad-packets.mov" | sed -n 25p)
printf '\377\377\377\360' | dd of="$OUT/bad-packets.mov" bs=1 seek="$pos" conv=notrunc status=none
pos=$(video_packet_offsets "$OUT/bad-packets.mov" | sed -n 50p)
printf '\154' | dd of="$OUT/bad-packets.mov" bs=1 seek=$((pos + 4)) conv=notrunc status=none

# Packets that carry start codes in place of their length fields (as some muxers write them),
# behind an ordinary avcC record: every length field of every video packet rewritten in place.
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" \
  "${H264[@]}" -bf 0 -x264-params slices=2 "${MOV[@]}" "$OUT/start-codes.mov"
ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of compact=p=0 \
  "$OUT/start-codes.mov" | perl -e '
    open(my $f, "+<:raw", $ARGV[0]) or die "$ARGV[0]: $!";
    while (<STDIN>) {
      my ($pos) = /pos=(\d+)/ or next;
      my ($size) = /size=(\d+)/ or next;
      for (my $at = 0; $at + 4 <= $size;) {
        seek($f, $pos + $at, 0); read($f, my $len, 4);
        seek($f, $pos + $at, 0); print $f "\0\0\0\1";
        $at += 4 + unpack("N", $len);
      }
    }' "$OUT/start-codes.mov"

# Frames that all fail to decode with an error: the avcC record's PPS unit is made filler data
# (type 12), so that every slice refers to a PPS the decoder never gets.
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" \
  "${H264[@]}" -bf 0 "${MOV[@]}" "$OUT/decode-errors.mov"
avcc=$(grep -boa avcC "$OUT/decode-errors.mov" | head -n 1 | cut -d: -f1)
sps_len=$(od -An -tu1 -j $((avcc + 10)) -N 2 "$OUT/decode-errors.mov" | awk '{ print $1 * 256 + $2 }')
printf '\154' | dd of="$OUT/decode-errors.mov" bs=1 seek=$((avcc + 12 + sps_len + 3)) \
  conv=notrunc status=none

# Timing: 29.97 frames per second, and a variable rate (one second at 25, one at 5).
"${FF[@]}" -f lavfi -i "$(video 160x90 30000/1001 1)" \
  "${H264[@]}" -bf 0 "${MOV[@]}" "$OUT/ntsc-29.97.mov"
"${FF[@]}" -filter_complex \
  "$(video 160x90 25 1)[a];$(video 160x90 5 1)[b];[a][b]concat=n=2:v=1:a=0[v]" \
  -map '[v]' -fps_mode vfr "${H264[@]}" -bf 0 "${MOV[@]}" "$OUT/variable-rate.mov"

# A 19,822-byte file that claims 60 million video samples of one byte each, all in its first
# chunk: the plain clip with its first 'stsz' box set to a constant size of 1 and a count of
# 60000000, and its first 'stsc' entry to 60000000 samples per chunk. (The offsets are those of
# the box type: the count is 8 bytes into the body, the samples per chunk 12.)
cp "$OUT/h264-aac.mov" "$OUT/claims-60m-samples.mov"
stsz=$(grep -boa stsz "$OUT/claims-60m-samples.mov" | head -n 1 | cut -d: -f1)
stsc=$(grep -boa stsc "$OUT/claims-60m-samples.mov" | head -n 1 | cut -d: -f1)
printf '\0\0\0\001\003\223\207\000' | dd of="$OUT/claims-60m-samples.mov" bs=1 \
  seek=$((stsz + 8)) conv=notrunc status=none
printf '\003\223\207\000' | dd of="$OUT/claims-60m-samples.mov" bs=1 seek=$((stsc + 16)) \
  conv=notrunc status=none

# H.265 (x265 on one thread, so that a second run gives the same bytes): with stereo AAC, alone,
# and with four slices per picture. Tagged hvc1, as phones write them.
H265=(-c:v libx265 -preset veryfast -pix_fmt yuv420p -crf 35 -tag:v hvc1
  -x265-params log-level=none:pools=1:frame-threads=1:keyint=25)
"${FF[@]}" -f lavfi -i "$(video 320x180 25 2)" -f lavfi -i "$(tone 2)" \
  "${H265[@]}" "${AAC[@]}" "${MOV[@]}" "$OUT/hevc-aac.mov"
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" "${H265[@]}" "${MOV[@]}" "$OUT/hevc.mov"
"${FF[@]}" -f lavfi -i "$(video 320x180 25 1)" \
  "${H265[@]/keyint=25/keyint=25:slices=4}" "${MOV[@]}" "$OUT/hevc-slices.mov"

# An H.265 stream in front of an H.264 one: the H.264 stream plays.
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" -f lavfi -i "$(video 320x180 25 1)" \
  -map 0:v -map 1:v "${H264[@]}" -bf 0 -c:v:0 libx265 -tag:v:0 hvc1 \
  -x265-params log-level=none:pools=1:frame-threads=1 "${MOV[@]}" "$OUT/hevc-h264.mov"

# Snapshots as a player shows them: a 640x360 clip whose display matrix turns it by 90 degrees,
# the same with 4:3 pixels that only the container states (a 'pasp' box; the bitstream says nothing
# of its pixels, as some cameras and editors write them), and an HDV-like 1440x1080 clip of 4:3
# pixels.
# The matrix is written into the track header by hand (this ffmpeg has no option for it): 40
# bytes into the 'tkhd' body, a = 0, b = 1, c = -1, d = 0, tx = 360 (16.16), w = 1 (2.30), as a
# phone held upright writes it for a 640x360 picture.
turn_upright() {
  local tkhd
  tkhd=$(grep -boa tkhd "$1" | head -n 1 | cut -d: -f1)
  printf '\0\0\0\0\0\1\0\0\0\0\0\0\377\377\0\0\0\0\0\0\0\0\0\0\001\150\0\0\0\0\0\0\100\0\0\0' \
    | dd of="$1" bs=1 seek=$((tkhd + 4 + 40)) conv=notrunc status=none
}
"${FF[@]}" -f lavfi -i "$(video 640x360 5 1)" \
  "${H264[@]}" -bf 0 "${MOV[@]}" "$OUT/rotated-640x360.mov"
turn_upright "$OUT/rotated-640x360.mov"
"${FF[@]}" -f lavfi -i "$(video 640x360 5 1)" \
  "${H264[@]}" -bf 0 -vf setsar=0 "${MOV[@]}" "$OUT/rotated-anamorphic-640x360.tmp.mov"
turn_upright "$OUT/rotated-anamorphic-640x360.tmp.mov"
"${FF[@]}" -i "$OUT/rotated-anamorphic-640x360.tmp.mov" -c copy -aspect 64:27 "${MOV[@]}" \
  "$OUT/rotated-anamorphic-640x360.mov"
rm -f "$OUT/rotated-anamorphic-640x360.tmp.mov"
"${FF[@]}" -f lavfi -i "$(video 1440x1080 5 1)" \
  "${H264[@]}" -bf 0 -vf setsar=4/3 "${MOV[@]}" "$OUT/anamorphic-1440x1080.mov"
# The turned clip with 4:2:2 chroma, which does not fit a quarter turn as it is: Motion JPEG
# (yuvj422p, as many cameras write it) and H.264 High 4:2:2.
"${FF[@]}" -f lavfi -i "$(video 640x360 5 1)" \
  -c:v mjpeg -q:v 12 -pix_fmt yuvj422p -flags:v +bitexact "${MOV[@]}" \
  "$OUT/rotated-mjpeg422-640x360.mov"
turn_upright "$OUT/rotated-mjpeg422-640x360.mov"
"${FF[@]}" -f lavfi -i "$(video 640x360 5 1)" \
  "${H264[@]/yuv420p/yuv422p}" -bf 0 "${MOV[@]}" "$OUT/rotated-h264-422-640x360.mov"
turn_upright "$OUT/rotated-h264-422-640x360.mov"

# The discovery clips: landscape 1080p with AAC, portrait, and 640x480.
"${FF[@]}" -f lavfi -i "$(video 1920x1080 5 1)" -f lavfi -i "$(tone 1)" \
  "${H264[@]}" -bf 0 "${AAC[@]}" "${MOV[@]}" "$OUT/hd-1080p.mov"
"${FF[@]}" -f lavfi -i "$(video 1080x1920 5 1)" \
  "${H264[@]}" -bf 0 "${MOV[@]}" "$OUT/portrait-1080x1920.mov"
"${FF[@]}" -f lavfi -i "$(video 640x480 5 1)" -f lavfi -i "$(tone 1)" \
  "${H264[@]}" -bf 0 "${AAC[@]}" "${MOV[@]}" "$OUT/vga-640x480.mov"

# Parameter sets that come in the stream. Two clips joined, 320x180 then 160x90, each key frame
# carrying its own parameter sets (x264 and x265 repeat-headers), the codec record only the first
# clip's: the way a recorder's segments are joined by stream copy. And an avc3 MP4 (GStreamer's
# mp4mux), whose record holds no parameter set at all.
REPEAT=(-bf 0 -g 25 -x264-params repeat-headers=1)
"${FF[@]}" -f lavfi -i "$(video 320x180 25 1)" "${H264[@]}" "${REPEAT[@]}" -f h264 "$OUT/a.tmp.h264"
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" "${H264[@]}" "${REPEAT[@]}" -f h264 "$OUT/b.tmp.h264"
cat "$OUT/a.tmp.h264" "$OUT/b.tmp.h264" >"$OUT/ab.tmp.h264"
"${FF[@]}" -framerate 25 -i "$OUT/ab.tmp.h264" -c copy "${MOV[@]}" "$OUT/joined-h264.mov"
HEVC_REPEAT=("${H265[@]/keyint=25/keyint=25:bframes=0:repeat-headers=1}")
"${FF[@]}" -f lavfi -i "$(video 320x180 25 1)" "${HEVC_REPEAT[@]}" -f hevc "$OUT/a.tmp.h265"
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" "${HEVC_REPEAT[@]}" -f hevc "$OUT/b.tmp.h265"
cat "$OUT/a.tmp.h265" "$OUT/b.tmp.h265" >"$OUT/ab.tmp.h265"
"${FF[@]}" -framerate 25 -i "$OUT/ab.tmp.h265" -c copy -tag:v hvc1 "${MOV[@]}" "$OUT/joined-hevc.mov"
"${FF[@]}" -framerate 25 -i "$OUT/a.tmp.h264" -c copy "${MOV[@]}" "$OUT/a.tmp.mov"
gst-launch-1.0 -q filesrc location="$OUT/a.tmp.mov" ! qtdemux ! h264parse \
  ! video/x-h264,stream-format=avc3,alignment=au ! mp4mux ! filesink location="$OUT/avc3.mp4"
rm -f "$OUT/a.tmp.mov"

# Containers other than QuickTime's: MPEG-TS (H.264 with B-frames and AAC, H.265), AVI (H.264,
# MJPEG), FLV and MPEG-PS (H.264), raw Annex B streams (H.264, H.265, as the camera's own frame files are), and Matroska
# at 30 frames per second, whose packets come with a pts and no dts.
TS=(-fflags +bitexact -map_metadata -1 -f mpegts)
"${FF[@]}" -f lavfi -i "$(video 320x180 25 2)" -f lavfi -i "$(tone 2)" \
  "${H264[@]}" -bf 2 -g 25 "${AAC[@]}" "${TS[@]}" "$OUT/h264-aac.ts"
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" "${H265[@]}" "${TS[@]}" "$OUT/hevc.ts"
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" "${H264[@]}" -bf 0 -g 25 -fflags +bitexact \
  "$OUT/h264.avi"
"${FF[@]}" -f lavfi -i "$(video 160x90 10 1)" -c:v mjpeg -q:v 12 -pix_fmt yuvj420p \
  -flags:v +bitexact -fflags +bitexact "$OUT/mjpeg.avi"
# FLV (H.264 with B-frames, as a streaming recorder writes it) and an MPEG program stream (H.264,
# as some recorders export their footage).
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" "${H264[@]}" -bf 2 -g 25 -fflags +bitexact \
  "$OUT/h264.flv"
"${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" "${H264[@]}" -bf 2 -g 25 -fflags +bitexact \
  -f vob "$OUT/h264-ps.mpg"
cp "$OUT/a.tmp.h264" "$OUT/raw.h264"
cp "$OUT/a.tmp.h265" "$OUT/raw.h265"
"${FF[@]}" -f lavfi -i "$(video 160x90 30 1)" "${H264[@]}" -bf 0 -g 30 -fflags +bitexact \
  -map_metadata -1 "$OUT/h264-30fps.mkv"
# Matroska at a variable rate (one second at 25, one at 5) whose track has no DefaultDuration
# element (mkvtoolnix's mkvpropedit removes it): the blocks' time stamps alone give the steps.
"${FF[@]}" -filter_complex \
  "$(video 160x90 25 1)[a];$(video 160x90 5 1)[b];[a][b]concat=n=2:v=1:a=0[v]" \
  -map '[v]' -fps_mode vfr "${H264[@]}" -bf 0 -g 25 -fflags +bitexact -map_metadata -1 \
  "$OUT/h264-no-default-duration.mkv"
mkvpropedit -q "$OUT/h264-no-default-duration.mkv" --edit track:v1 --delete default-duration
rm -f "$OUT"/*.tmp.h264 "$OUT"/*.tmp.h265

# A first key frame $1 seconds in, into $OUT/$2: that many seconds of P pictures whose references
# are missing (as never-decodes.mov), then a second that starts with an IDR, joined as Annex B
# streams.
late_key() {
  "${FF[@]}" -f lavfi -i "$(video 160x90 25 "$1")" "${H264[@]}" -bf 0 \
    -x264-params keyint=1000:scenecut=0 -bsf:v 'filter_units=remove_types=5|6' -f h264 "$OUT/p.tmp.h264"
  "${FF[@]}" -f lavfi -i "$(video 160x90 25 1)" "${H264[@]}" -bf 0 -g 25 -f h264 "$OUT/i.tmp.h264"
  cat "$OUT/p.tmp.h264" "$OUT/i.tmp.h264" >"$OUT/pi.tmp.h264"
  "${FF[@]}" -framerate 25 -i "$OUT/pi.tmp.h264" -c copy -copyinkf "${MOV[@]}" "$OUT/$2"
  rm -f "$OUT/p.tmp.h264" "$OUT/i.tmp.h264" "$OUT/pi.tmp.h264"
}
late_key 1 late-key.mov
# And 20 seconds in (its 500th packet), which the probe does not read through: it goes to the
# first sync sample that the container lists.
late_key 20 late-key-20s.mov

# Cover art: an M4A of AAC with an attached JPEG picture, which is no video stream.
"${FF[@]}" -f lavfi -i "$(video 64x64 1 1)" -frames:v 1 -c:v mjpeg -flags:v +bitexact \
  "$OUT/cover.tmp.jpg"
"${FF[@]}" -f lavfi -i "$(tone 1)" -i "$OUT/cover.tmp.jpg" -map 0:a -map 1:v "${AAC[@]}" -c:v copy \
  -disposition:v:0 attached_pic "${MOV[@]}" "$OUT/cover-art.m4a"
rm -f "$OUT/cover.tmp.jpg"

# Open GOPs cut the common way, by stream copy at a random access point that is no IDR, from
# 160x90 clips with one every 24 frames: H.265 at a CRA with 4 RASL pictures behind it, and
# H.264 (x264 open-gop) at an I picture with 2 leading B pictures behind it that refer to the GOP
# before; each in QuickTime (where the leading pictures lie before time 0 of the edit list and are
# marked discard) and in MPEG-TS (parameter sets at every key frame, nothing marked).
OPEN_H264=(-bf 2 -x264-params keyint=24:min-keyint=24:scenecut=0:open-gop=1:b-adapt=0:repeat-headers=1)
OPEN_HEVC=("${H265[@]/keyint=25/keyint=24:min-keyint=24:scenecut=0:open-gop=1:bframes=4:repeat-headers=1}")
"${FF[@]}" -f lavfi -i "$(video 160x90 25 4)" "${H264[@]}" "${OPEN_H264[@]}" "${MOV[@]}" \
  "$OUT/open.tmp.mov"
"${FF[@]}" -ss 0.96 -i "$OUT/open.tmp.mov" -c copy "${MOV[@]}" "$OUT/open-gop-h264.mov"
"${FF[@]}" -f lavfi -i "$(video 160x90 25 4)" "${H264[@]}" "${OPEN_H264[@]}" "${TS[@]}" \
  "$OUT/open.tmp.ts"
"${FF[@]}" -ss 0.96 -i "$OUT/open.tmp.ts" -c copy "${TS[@]}" "$OUT/open-gop-h264.ts"
"${FF[@]}" -f lavfi -i "$(video 160x90 25 4)" "${OPEN_HEVC[@]}" "${MOV[@]}" "$OUT/open.tmp.mov"
"${FF[@]}" -ss 0.96 -i "$OUT/open.tmp.mov" -c copy "${MOV[@]}" "$OUT/open-gop-hevc.mov"
"${FF[@]}" -ss 0.96 -i "$OUT/open.tmp.mov" -c copy "${TS[@]}" "$OUT/open-gop-hevc.ts"
# The same cut with three reference frames: no picture of it is an IDR, and a decoder shows one
# only from the recovery point message in front of an I picture on.
"${FF[@]}" -f lavfi -i "$(video 160x90 25 4)" "${H264[@]}" \
  "${OPEN_H264[@]/repeat-headers=1/repeat-headers=1:ref=3}" "${MOV[@]}" "$OUT/open.tmp.mov"
"${FF[@]}" -ss 0.96 -i "$OUT/open.tmp.mov" -c copy "${MOV[@]}" "$OUT/open-gop-refs-h264.mov"
rm -f "$OUT/open.tmp.mov" "$OUT/open.tmp.ts"

# The demo camera: four seconds of the test picture with its frame counter, with a tone.
"${FF[@]}" -f lavfi -i "$(video 320x180 25 4)" -f lavfi -i "$(tone 4)" \
  "${H264[@]}" -bf 2 -g 50 "${AAC[@]}" "${MOV[@]}" "$DEMO"

ls -l "$OUT" "$DEMO"
