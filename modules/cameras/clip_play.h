/*
 * clip_play: the streaming loop of a file camera. Chooses the video stream to play, reads its
 * codec configuration, and plays the file's packets on the schedule FRAMERATE asks for until
 * stopped, starting over from the first video packet at the end of the file.
 *
 * Threads: runs on the caller's thread (a host worker, or discovery's caller for a probe); the
 * only fields other threads touch are the device's stop_flag and debug_enabled.
 */
#ifndef CLIPFEED_CLIP_PLAY_H
#define CLIPFEED_CLIP_PLAY_H

#include "clip_device.h"

/*
 * Plays the device's file, each frame handed to process_frame with hint, until stopped. 0 after
 * a stop, a read error, a failed rewind or a whole pass without a playable video packet; -1 for
 * a negative FRAMERATE; a negative FFmpeg code when the file has no playable video stream or no
 * usable codec configuration (logged, the cause in dev->fault).
 */
int play_file(struct file_device *dev, ozra_device_process_frame_fn process_frame, void *hint);

#endif
