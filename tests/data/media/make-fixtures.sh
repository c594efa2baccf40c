#!/bin/sh
# Makes the H.264 fixtures of the media tests (run from anywhere; needs an ffmpeg command-line
# tool with libx264, e.g. Debian's ffmpeg package). The pictures are a smooth pattern that the
# tests compute again:
#   Y(x, y, n) = 30 + 2x + y + 8n     (luma, n = frame number from 0)
#   U(x, y)    = 96 + 2x              (chroma, half the size)
#   V(x, y)    = 160 - 2y
# Annex B streams; the encoder's own SEI units are filtered out to keep the files small.
set -eu
cd "$(dirname "$0")"

pattern() {
	echo "nullsrc=s=$1:r=25,format=yuv420p,geq=lum='30+2*X+Y+8*N':cb='96+2*X':cr='160-2*Y'"
}

# Baseline profile, no B-frames: every access unit gives a picture at once.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$(pattern 64x64)" -frames:v 5 \
	-c:v libx264 -profile:v baseline -preset medium -qp 12 -g 25 -sc_threshold 0 \
	-bsf:v filter_units=remove_types=6 -f h264 h264-baseline-64x64.h264

# High profile with B-frames, another size: decoding order differs from display order.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$(pattern 48x32)" -frames:v 8 \
	-c:v libx264 -profile:v high -preset medium -qp 12 -g 25 -sc_threshold 0 -bf 2 -b_strategy 0 \
	-x264-params b-adapt=0:b-pyramid=none \
	-bsf:v filter_units=remove_types=6 -f h264 h264-bframes-48x32.h264

# MPEG-4 Visual (ASP) with B-frames: an elementary stream whose pictures also need reordering.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$(pattern 64x64)" -frames:v 8 \
	-c:v mpeg4 -qscale:v 2 -g 25 -bf 2 -flags:v +bitexact -f m4v mpeg4-bframes-64x64.m4v
