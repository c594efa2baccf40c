/*
 * ozra-host --version: the program's version and the FFmpeg that the
 * process runs with, read from the loaded libraries themselves (their
 * release, library versions, licence and the folder they were loaded
 * from), so that the text tells which FFmpeg an installed program uses.
 */
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}

#include "program.h"

namespace ozra_program {

namespace {

/* "61.7.103" from an FFmpeg library's version number. */
std::string library_version(unsigned version)
{
	return std::to_string(AV_VERSION_MAJOR(version)) + "." + std::to_string(AV_VERSION_MINOR(version)) + "."
		+ std::to_string(AV_VERSION_MICRO(version));
}

/* The folder that libavformat was loaded from, or "" when the loader cannot say. */
std::string ffmpeg_folder()
{
	Dl_info info = {};
	char resolved[PATH_MAX];
	std::string path;
	size_t slash;

	if (dladdr(reinterpret_cast<void *>(&avformat_version), &info) == 0 || info.dli_fname == nullptr) {
		return "";
	}
	path = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
	slash = path.rfind('/');
	return slash == std::string::npos ? "" : path.substr(0, slash);
}

} // namespace

std::string version_text()
{
	std::string folder = ffmpeg_folder();
	std::string text = std::string(program_name) + " " OZRA_VERSION "\n";

	text += std::string("FFmpeg ") + av_version_info() + " (libavformat " + library_version(avformat_version())
		+ ", libavcodec " + library_version(avcodec_version()) + ", libavutil "
		+ library_version(avutil_version()) + ", libswscale " + library_version(swscale_version())
		+ "; " + avutil_license() + ")";
	if (!folder.empty()) {
		text += " from " + folder;
	}
	return text + "\n";
}

} // namespace ozra_program
