/*
 * The console: registered command entries, matching, completion and output.
 *
 * At registration the host calls each handler with CLI_INIT (the handler
 * stores command and usage), then splits command into words: cmda points
 * at them and _full_cmd holds the words joined by single spaces, followed by
 * the NUL-separated words themselves (one allocation). A line is split at
 * blanks; the entry whose words equal the line's first words, the longest
 * such entry, runs with CLI_HANDLER and argv = every word of the line. A
 * handler runs without the registry lock held (a probe can take seconds);
 * inuse counts the calls in progress, and unregistration waits for them.
 */
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "host_api.h"
#include "internal.h"

static const int cli_max_words = 15;       /* cmda keeps a NULL after the last word */
static const int cli_max_completions = 256; /* bound on CLI_GENERATE calls per entry */

static std::mutex cli_lock;
static std::condition_variable cli_idle;
/* Never destroyed, like the module registry: modules may unregister during exit. */
static std::vector<ozra_cli_entry *> &cli_list = *new std::vector<ozra_cli_entry *>; /* in order of registration */

static std::vector<std::string> split_words(const std::string &line)
{
	std::vector<std::string> words;
	size_t pos = 0;

	while (pos < line.size()) {
		size_t begin = line.find_first_not_of(" \t\r\n", pos);
		size_t end;

		if (begin == std::string::npos) {
			break;
		}
		end = line.find_first_of(" \t\r\n", begin);
		if (end == std::string::npos) {
			end = line.size();
		}
		words.push_back(line.substr(begin, end - begin));
		pos = end;
	}
	return words;
}

/* Rewrites the list.next chain from cli_list; called with cli_lock held. */
static void cli_rechain()
{
	for (size_t i = 0; i < cli_list.size(); i++) {
		cli_list[i]->list.next = i + 1 < cli_list.size() ? cli_list[i + 1] : nullptr;
	}
}

/* Fills cmda, _full_cmd, cmdlen and args from e->command; 0 or -1 (logged). */
static int cli_split_command(ozra_cli_entry *e)
{
	std::vector<std::string> words = split_words(e->command != nullptr ? e->command : "");
	std::string joined;
	size_t size;
	char *buf;
	char *p;

	if (words.empty()) {
		ozra_log(OZRA_LOG_ERROR, "Console entry '%s' has no command words\n",
			e->summary != nullptr ? e->summary : "(no summary)");
		return -1;
	}
	if (words.size() > static_cast<size_t>(cli_max_words)) {
		ozra_log(OZRA_LOG_ERROR, "Console command '%s' has more than %d words\n", e->command,
			cli_max_words);
		return -1;
	}

	for (const std::string &w : words) {
		joined += joined.empty() ? "" : " ";
		joined += w;
	}
	size = joined.size() + 1;
	for (const std::string &w : words) {
		size += w.size() + 1;
	}
	buf = static_cast<char *>(__ozra_malloc(size, OZRA_CALLER));
	if (buf == nullptr) {
		return -1;
	}

	memcpy(buf, joined.c_str(), joined.size() + 1);
	p = buf + joined.size() + 1;
	for (size_t i = 0; i < 16; i++) {
		e->cmda[i] = nullptr;
	}
	for (size_t i = 0; i < words.size(); i++) {
		memcpy(p, words[i].c_str(), words[i].size() + 1);
		e->cmda[i] = p;
		p += words[i].size() + 1;
	}
	e->_full_cmd = buf;
	e->cmdlen = static_cast<int>(joined.size());
	e->args = static_cast<int>(words.size());
	return 0;
}

static void cli_clear_entry(ozra_cli_entry *e)
{
	__ozra_free(e->_full_cmd, OZRA_CALLER);
	e->_full_cmd = nullptr;
	for (size_t i = 0; i < 16; i++) {
		e->cmda[i] = nullptr;
	}
	e->cmdlen = 0;
	e->args = 0;
	e->module = nullptr;
	e->list.next = nullptr;
}

/* Registers one entry; called with cli_lock held. */
static int cli_register_one(ozra_cli_entry *e, struct ozra_module *module,
	std::unique_lock<std::mutex> &guard)
{
	ozra_cli_args a = {};

	if (e->handler == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Console entry '%s' has no handler\n",
			e->summary != nullptr ? e->summary : "(no summary)");
		return -1;
	}
	if (std::find(cli_list.begin(), cli_list.end(), e) != cli_list.end()) {
		ozra_log(OZRA_LOG_ERROR, "Console command '%s' is already registered\n",
			e->_full_cmd != nullptr ? e->_full_cmd : "");
		return -1;
	}

	a.fd = -1;
	guard.unlock();
	e->handler(e, CLI_INIT, &a);
	guard.lock();
	try {
		/* Room first, so that the entry cannot fail to join the list once it is split. */
		cli_list.reserve(cli_list.size() + 1);
		if (cli_split_command(e) != 0) {
			return -1;
		}
	} catch (const std::bad_alloc &) {
		ozra_log(OZRA_LOG_ERROR, "Console entry '%s': out of memory\n",
			e->command != nullptr ? e->command : "");
		return -1;
	}
	for (const ozra_cli_entry *other : cli_list) {
		if (strcmp(other->_full_cmd, e->_full_cmd) == 0) {
			ozra_log(OZRA_LOG_ERROR, "Console command '%s' is already registered\n",
				e->_full_cmd);
			cli_clear_entry(e);
			return -1;
		}
	}

	e->module = module;
	e->inuse = 0;
	cli_list.push_back(e);
	cli_rechain();
	return 0;
}

int __ozra_cli_register_multiple(struct ozra_cli_entry *e, int len, struct ozra_module *module)
{
	std::unique_lock<std::mutex> guard(cli_lock);
	int result = 0;

	if (e == nullptr || len < 0) {
		return -1;
	}
	if (module == nullptr) {
		module = ozra_host_current_module();
	}
	for (int i = 0; i < len; i++) {
		if (cli_register_one(&e[i], module, guard) != 0) {
			result = -1;
		}
	}
	return result;
}

/* Unregisters one entry after its calls in progress have ended; called with cli_lock held. */
static int cli_unregister_one(ozra_cli_entry *e, std::unique_lock<std::mutex> &guard)
{
	auto it = std::find(cli_list.begin(), cli_list.end(), e);

	if (it == cli_list.end()) {
		return -1;
	}
	cli_list.erase(it);
	cli_rechain();
	cli_idle.wait(guard, [e] { return e->inuse == 0; });
	cli_clear_entry(e);
	return 0;
}

int ozra_cli_unregister_multiple(struct ozra_cli_entry *e, int len)
{
	std::unique_lock<std::mutex> guard(cli_lock);
	int result = 0;

	if (e == nullptr || len < 0) {
		return -1;
	}
	for (int i = 0; i < len; i++) {
		if (cli_unregister_one(&e[i], guard) != 0) {
			result = -1;
		}
	}
	return result;
}

int ozra_host_cli_drop_module(const struct ozra_module *module)
{
	std::unique_lock<std::mutex> guard(cli_lock);
	std::vector<ozra_cli_entry *> left;

	if (module == nullptr) {
		return 0;
	}
	for (ozra_cli_entry *e : cli_list) {
		if (e->module == module) {
			left.push_back(e);
		}
	}
	for (ozra_cli_entry *e : left) {
		cli_unregister_one(e, guard);
	}
	return static_cast<int>(left.size());
}

void ozra_cli(int fd, const char *fmt, ...)
{
	std::string text;
	va_list ap;
	bool formatted;

	if (fd < 0 || fmt == nullptr) {
		return;
	}

	va_start(ap, fmt);
	formatted = ozra_host_format(&text, fmt, ap);
	va_end(ap);
	if (formatted) {
		ozra_host_write_all(fd, text.data(), text.size());
	}
}

/* True when the entry's words are the first words of words. */
static bool cli_entry_matches(const ozra_cli_entry *e, const std::vector<std::string> &words)
{
	if (static_cast<size_t>(e->args) > words.size()) {
		return false;
	}
	for (int i = 0; i < e->args; i++) {
		if (words[static_cast<size_t>(i)] != e->cmda[i]) {
			return false;
		}
	}
	return true;
}

/* The longest entry matching words, marked in use, or NULL; called with cli_lock held. */
static ozra_cli_entry *cli_find_and_hold(const std::vector<std::string> &words)
{
	ozra_cli_entry *best = nullptr;

	for (ozra_cli_entry *e : cli_list) {
		if (cli_entry_matches(e, words) && (best == nullptr || e->args > best->args)) {
			best = e;
		}
	}
	if (best != nullptr) {
		best->inuse++;
	}
	return best;
}

static void cli_release(ozra_cli_entry *e)
{
	std::lock_guard<std::mutex> guard(cli_lock);

	e->inuse--;
	cli_idle.notify_all();
}

/* Asks a handler for its completions of the word at index pos. */
static void cli_generate(ozra_cli_entry *e, const std::string &line,
	const std::vector<std::string> &typed, const std::string &partial,
	std::vector<std::string> &out)
{
	std::vector<const char *> argv;
	ozra_cli_args a = {};

	for (const std::string &w : typed) {
		argv.push_back(w.c_str());
	}
	argv.push_back(nullptr);
	a.fd = -1;
	a.argc = static_cast<int>(typed.size());
	a.argv = argv.data();
	a.line = line.c_str();
	a.word = partial.c_str();
	a.pos = static_cast<int>(typed.size());

	for (int n = 0; n < cli_max_completions; n++) {
		char *r;

		a.n = n;
		r = e->handler(e, CLI_GENERATE, &a);
		if (r == nullptr || r == CLI_SHOWUSAGE) {
			return;
		}
		out.push_back(r);
		__ozra_free(r, OZRA_CALLER);
	}
}

namespace ozra_host {

int run_cli(const std::string &line, int fd)
{
	std::vector<std::string> words = split_words(line);
	std::vector<const char *> argv;
	ozra_cli_args a = {};
	ozra_cli_entry *e;
	const char *usage;
	char *r;

	if (words.empty()) {
		return -1;
	}
	{
		std::lock_guard<std::mutex> guard(cli_lock);
		e = cli_find_and_hold(words);
	}
	if (e == nullptr) {
		return -1;
	}

	for (const std::string &w : words) {
		argv.push_back(w.c_str());
	}
	argv.push_back(nullptr);
	a.fd = fd;
	a.argc = static_cast<int>(words.size());
	a.argv = argv.data();
	a.line = line.c_str();
	a.word = "";

	r = e->handler(e, CLI_HANDLER, &a);
	usage = e->usage;
	if (r == CLI_SHOWUSAGE) {
		if (usage != nullptr && usage[0] != '\0') {
			size_t len = strlen(usage);

			ozra_cli(fd, "%s%s", usage, usage[len - 1] == '\n' ? "" : "\n");
		}
		cli_release(e);
		return 1;
	}
	cli_release(e);
	return 0;
}

std::string run_cli_capture(const std::string &line, int *result)
{
	std::string out;
	char buf[4096];
	int fd;
	int r;

	fd = memfd_create("ozra-cli", MFD_CLOEXEC);
	if (fd < 0) {
		ozra_log(OZRA_LOG_ERROR, "memfd_create: %s\n", strerror(errno));
		if (result != nullptr) {
			*result = -1;
		}
		return out;
	}

	r = run_cli(line, fd);
	if (result != nullptr) {
		*result = r;
	}
	if (lseek(fd, 0, SEEK_SET) == 0) {
		for (;;) {
			ssize_t n = read(fd, buf, sizeof(buf));

			if (n < 0 && errno == EINTR) {
				continue;
			}
			if (n <= 0) {
				break;
			}
			out.append(buf, static_cast<size_t>(n));
		}
	}
	close(fd);
	return out;
}

std::vector<std::string> complete_cli(const std::string &line)
{
	std::vector<std::string> typed = split_words(line);
	std::vector<ozra_cli_entry *> held;
	std::vector<std::string> out;
	std::string partial;

	/* A line that does not end in a blank is completing its last word. */
	if (!typed.empty() && line.back() != ' ' && line.back() != '\t') {
		partial = typed.back();
		typed.pop_back();
	}

	{
		std::lock_guard<std::mutex> guard(cli_lock);
		for (ozra_cli_entry *e : cli_list) {
			size_t k = typed.size();

			if (k < static_cast<size_t>(e->args)) {
				bool prefix = true;

				for (size_t i = 0; i < k; i++) {
					prefix = prefix && typed[i] == e->cmda[i];
				}
				if (prefix && strncmp(e->cmda[k], partial.c_str(), partial.size()) == 0) {
					out.push_back(e->cmda[k]);
				}
			} else if (cli_entry_matches(e, typed)) {
				e->inuse++;
				held.push_back(e);
			}
		}
	}

	for (ozra_cli_entry *e : held) {
		cli_generate(e, line, typed, partial, out);
		cli_release(e);
	}
	std::sort(out.begin(), out.end());
	out.erase(std::unique(out.begin(), out.end()), out.end());
	return out;
}

std::vector<CliCommandInfo> cli_commands()
{
	std::lock_guard<std::mutex> guard(cli_lock);
	std::vector<CliCommandInfo> out;

	for (const ozra_cli_entry *e : cli_list) {
		out.push_back({e->_full_cmd, e->summary != nullptr ? e->summary : "",
			e->usage != nullptr ? e->usage : ""});
	}
	return out;
}

} // namespace ozra_host
