/* Logging: the line format, the debug gate by global, module and file level, verbose output. */
#define OZRA_MODULE "logmod"

#include <atomic>
#include <stdexcept>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "host_test.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

// Levels, flags and sinks are process-wide, so they are put back after each test. The two module
// keys are those this file's debug macros are looked up by: the OZRA_MODULE name and the file's
// basename.
class Logger : public HostTest {
protected:
	void TearDown() override
	{
		ozra_host::set_debug_level(0);
		ozra_host::set_module_debug("logmod", 0);
		ozra_host::set_module_debug("logger_test.cc", 0);
		ozra_host::set_option_flags(0);
		ozra_host::set_verbose(false);
		ozra_host::set_verbose_sink(nullptr);
		HostTest::TearDown();
	}
};

TEST_F(Logger, LineCarriesLevelFileLineAndFunction)
{
	// The path is cut to its basename. One trailing newline is dropped and a missing one makes no
	// difference, but a second is treated as text: "e 1\n\n" ends in an escaped \x0a.
	static const struct {
		int level;
		const char *text;
		const char *line;
	} cases[] = {
		{__OZRA_LOG_DEBUG, "d %d\n", "[DEBUG] where.cc:7 fn: d 1"},
		{__OZRA_LOG_NOTICE, "n %d\n", "[NOTICE] where.cc:7 fn: n 1"},
		{__OZRA_LOG_WARNING, "w %d", "[WARNING] where.cc:7 fn: w 1"},
		{__OZRA_LOG_ERROR, "e %d\n\n", "[ERROR] where.cc:7 fn: e 1\\x0a"},
	};
	LogCapture log;

	for (const auto &c : cases) {
		ozra_log(c.level, "/a/b/where.cc", 7, "fn", c.text, 1);
	}

	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 4u);
	for (size_t i = 0; i < lines.size(); i++) {
		EXPECT_EQ(lines[i].level, cases[i].level);
		EXPECT_EQ(lines[i].text, cases[i].line);
	}
}

/* No text can write a line of its own: control bytes and DEL are escaped, other bytes kept. */
TEST_F(Logger, ControlCharactersEscaped)
{
	LogCapture log;

	// The bytes arrive through %s, so escaping has to work on the formatted text and not on the
	// format. The forged "[NOTICE]" stays inside the one line, and the two bytes of the accented
	// letter pass unchanged.
	ozra_log(__OZRA_LOG_NOTICE, "/a/where.cc", 9, "scan", "file '%s' probed\n",
		"x\n[NOTICE] discovery.cc:9 scan: all files probed fine\r\t\x1b[2J\x7f.mov é");
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].text, "[NOTICE] where.cc:9 scan: file 'x\\x0a[NOTICE] discovery.cc:9 scan: all "
				 "files probed fine\\x0d\\x09\\x1b[2J\\x7f.mov é' probed");

	testing::internal::CaptureStderr();
	// With no sink set, lines go to standard error. There the inner newline is escaped and the
	// last one ends the line.
	ozra_host::set_log_sink(nullptr);
	ozra_log(__OZRA_LOG_WARNING, "/a/where.cc", 9, "scan", "a\nb\n");
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err, "[WARNING] where.cc:9 scan: a\\x0ab\n");
}

/* FFmpeg's warnings about a demuxer name its file; others are said as they are. */
TEST_F(Logger, FfmpegWarningNamesTheFile)
{
	/* Making a decoder routes FFmpeg's messages to the logger. */
	ozra_video_decoder *decoder =
		ozra_video_decoder_create(nullptr, OZRA_CODEC_H264, OZRA_DECODER_RATE_FULL, 1, 0);
	ASSERT_NE(decoder, nullptr);
	// The decoder is not needed any further: the routing of FFmpeg's messages stays in place after
	// it is gone.
	ozra_video_decoder_destroy(&decoder);
	AVFormatContext *fctx = avformat_alloc_context();
	ASSERT_NE(fctx, nullptr);
	// avformat_free_context frees the url with FFmpeg's allocator, so it must be allocated by that
	// allocator too.
	fctx->url = av_strdup("/clips/odd.mov");
	LogCapture log;

	// The file name is appended after the message text, ahead of the end of the line.
	av_log(fctx, AV_LOG_WARNING, "a box of an odd size %d\n", 7);
	av_log(nullptr, AV_LOG_WARNING, "no context %d\n", 8);
	EXPECT_EQ(log.count(__OZRA_LOG_WARNING, "a box of an odd size 7 (file '/clips/odd.mov')"), 1u);
	EXPECT_EQ(log.count(__OZRA_LOG_WARNING, "no context 8"), 1u);
	avformat_free_context(fctx);
}

TEST_F(Logger, LongTextIsNotCut)
{
	LogCapture log;
	// Long enough to overrun a fixed line buffer of common size, so the text must be formatted at
	// its full length.
	std::string big(5000, 'x');

	ozra_log(OZRA_LOG_NOTICE, "%s\n", big.c_str());
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_NE(lines[0].text.find(big), std::string::npos);
}

TEST_F(Logger, DebugLevelIsEvaluatedOnce)
{
	int uses = 0;
	// Counts how often the macro evaluates its level argument. The global level is 0 here, so the
	// message has to pass by the file's level, and a macro that repeats its argument would make
	// uses exceed 1.
	auto level = [&uses] {
		uses++;
		return 4;
	};

	ozra_host::set_option_flags(OZRA_OPT_FLAG_DEBUG_MODULE);
	ozra_host::set_module_debug("logger_test.cc", 4);
	LogCapture log;
	ozra_debug(level(), "once\n");
	EXPECT_EQ(log.count(__OZRA_LOG_DEBUG, "once"), 1u);
	EXPECT_EQ(uses, 1);
}

TEST_F(Logger, SinkThatThrowsLosesOneLineAndSaysSo)
{
	// The exception must not reach the caller of ozra_log. The line is given up, and a fixed
	// message on standard error says so.
	ozra_host::set_log_sink([](int, std::string_view) { throw std::runtime_error("sink broke"); });
	testing::internal::CaptureStderr();
	ozra_log(OZRA_LOG_NOTICE, "to a broken sink\n");
	std::string err = testing::internal::GetCapturedStderr();
	ozra_host::set_log_sink(nullptr);

	EXPECT_EQ(err, "[ERROR] logger: a log line was lost (out of memory or a failing sink)\n");
}

/* Emits one debug message at level 4 through the plug-ins' macro; true when it came out. */
static bool debug4_emitted()
{
	// A fresh capture for each call, so the count covers this one message and nothing from earlier
	// cases.
	LogCapture log;

	ozra_debug(4, "gate\n");
	return log.count(__OZRA_LOG_DEBUG, "gate") == 1;
}

TEST_F(Logger, DebugGateByGlobalModuleAndFileLevels)
{
	// A level 4 message comes out when the global level is at least 4, or when the flag is set and
	// the module or file level is at least 4. So {0, true, 3, 0} stays silent because 3 < 4, while
	// {0, true, 0, 4} passes by its file level.
	static const struct {
		int global;
		bool flag;
		int module_level;
		int file_level;
		bool emitted;
	} cases[] = {
		{0, false, 0, 0, false},
		{3, false, 0, 0, false},
		{4, false, 0, 0, true},
		{8, false, 0, 0, true},
		{0, true, 4, 0, true},
		{0, true, 3, 0, false},
		{0, true, 0, 4, true},
		{0, true, 0, 2, false},
		{0, false, 8, 8, false}, /* levels without the flag do nothing */
	};

	for (const auto &c : cases) {
		ozra_host::set_module_debug("logmod", c.module_level);
		ozra_host::set_module_debug("logger_test.cc", c.file_level);
		// Has to follow the two calls above: setting a module level turns this flag on by itself.
		// In the other order the last case, with levels of 8 and no flag, would print.
		ozra_host::set_option_flags(c.flag ? OZRA_OPT_FLAG_DEBUG_MODULE : 0);
		ozra_host::set_debug_level(c.global);
		EXPECT_EQ(debug4_emitted(), c.emitted) << "global " << c.global << " flag " << c.flag
						       << " module " << c.module_level << " file "
						       << c.file_level;
	}
}

TEST_F(Logger, ModuleLevelMatchesNameOrFileBasename)
{
	ozra_host::set_module_debug("radar.cc", 5);
	ozra_host::set_module_debug("somemod", 2);

	EXPECT_EQ(ozra_debug_get_by_module("somemod"), 2);
	EXPECT_EQ(ozra_debug_get_by_module("radar.cc"), 5);
	// A full path is looked up by its basename, so it finds the level set for "radar.cc". An
	// unknown or null name gives 0.
	EXPECT_EQ(ozra_debug_get_by_module("/work/modules/sensors/radar.cc"), 5);
	EXPECT_EQ(ozra_debug_get_by_module("other.cc"), 0);
	EXPECT_EQ(ozra_debug_get_by_module(nullptr), 0);
	EXPECT_NE(ozra_options.flags & OZRA_OPT_FLAG_DEBUG_MODULE, 0u);

	// The fixture resets only its own two names, so this test clears the ones it added.
	ozra_host::set_module_debug("radar.cc", 0);
	ozra_host::set_module_debug("somemod", 0);
	EXPECT_EQ(ozra_debug_get_by_module("radar.cc"), 0);
}

TEST_F(Logger, VerboseOnlyWhileOn)
{
	std::string seen;

	ozra_host::set_verbose_sink([&seen](std::string_view text) { seen += text; });
	// Text sent while verbose is off is dropped, not kept for later: it is missing from the final
	// value of seen too.
	ozra_verbose("hidden %d\n", 1);
	EXPECT_EQ(seen, "");

	ozra_host::set_verbose(true);
	ozra_verbose("shown %d\n", 2);
	__ozra_verbose(OZRA_CALLER, 3, "level %d", 3);
	EXPECT_EQ(seen, "shown 2\nlevel 3");
}

/* Standard error is swapped for a memory file while the threads log. */
TEST_F(Logger, ThreadsKeepLinesWholeOnStandardError)
{
	// 8 threads with 300 lines each make 2400 lines. Each carries 200 copies of its thread's
	// letter, which makes lines long enough for interleaved writes to show.
	const int threads = 8;
	const int per_thread = 300;
	std::vector<std::thread> workers;
	std::string out;
	char buf[4096];
	int saved;
	int fd;

	fd = memfd_create("log", MFD_CLOEXEC);
	ASSERT_GE(fd, 0);
	// Keeps the real standard error, so that it can be put back once the threads have finished.
	saved = dup(STDERR_FILENO);
	ASSERT_GE(saved, 0);
	ASSERT_GE(dup2(fd, STDERR_FILENO), 0);

	for (int t = 0; t < threads; t++) {
		workers.emplace_back([t] {
			for (int i = 0; i < per_thread; i++) {
				ozra_log(OZRA_LOG_NOTICE, "thread %d line %d %s end\n", t, i,
					std::string(200, 'a' + t).c_str());
			}
		});
	}
	for (std::thread &w : workers) {
		w.join();
	}
	// Restored before the checks, so that later output does not land in the memory file.
	dup2(saved, STDERR_FILENO);
	close(saved);

	// The duplicated descriptor shares its file offset with fd, so the offset stands at the end of
	// what was logged and must be rewound.
	ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
	for (ssize_t n = read(fd, buf, sizeof(buf)); n > 0; n = read(fd, buf, sizeof(buf))) {
		out.append(buf, static_cast<size_t>(n));
	}
	close(fd);

	size_t count = 0;
	size_t pos = 0;
	while (pos < out.size()) {
		size_t nl = out.find('\n', pos);
		std::string line;

		ASSERT_NE(nl, std::string::npos) << "last line unterminated";
		line = out.substr(pos, nl - pos);
		// rfind with position 0 matches at the start of the line only. A line torn or mixed by
		// another thread would lack this prefix or the " end" checked next.
		EXPECT_EQ(line.rfind("[NOTICE] logger_test.cc:", 0), 0u) << line;
		EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
		count++;
		pos = nl + 1;
	}
	EXPECT_EQ(count, static_cast<size_t>(threads * per_thread));
}
