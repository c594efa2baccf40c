/*
 * The INI reader for the program's device file.
 *
 * Grammar, one construct per line: "[name]" starts a section (a ';' or '#'
 * comment may follow it); "key = value" adds a setting to the current
 * section (spaces around key and value are dropped; the value is what
 * follows the first '=', up to a ';' that follows white space, which starts
 * a comment: "DEVIP = 10.0.0.7 ; north radar" is 10.0.0.7; a ';' written
 * "\;" is kept as ';', and one that follows anything else is kept as it
 * is, as are '=' and '#'); a line whose first non-blank character is ';' or
 * '#' is a comment; blank lines are skipped. Lines may end in CRLF; a UTF-8
 * byte-order mark at the start of the file is skipped. Anything else,
 * a setting before the first section, an empty key or section name, or a NUL
 * byte, is an error reported as "FILE:LINE: reason".
 */
#include <fstream>
#include <string>
#include <vector>

#include "host_api.h"

static const size_t ini_max_line = 64 * 1024; /* longer lines are refused, not cut */
static const std::string utf8_bom = "\xef\xbb\xbf"; /* skipped at the start of the file */

static std::string trim(const std::string &s)
{
	size_t begin = s.find_first_not_of(" \t");
	size_t end;

	if (begin == std::string::npos) {
		return std::string();
	}
	end = s.find_last_not_of(" \t");
	return s.substr(begin, end - begin + 1);
}

static int ini_fail(const std::string &path, int lineno, const std::string &reason,
	std::string *error)
{
	if (error != nullptr) {
		*error = path + ":" + std::to_string(lineno) + ": " + reason;
	}
	return -1;
}

/*
 * A setting's value from the text after its '=': up to a ';' that follows
 * a space or a tab (a comment), with "\;" read as ';', blanks dropped.
 */
static std::string ini_value(const std::string &raw)
{
	std::string value;

	for (size_t i = 0; i < raw.size(); i++) {
		if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == ';') {
			value += ';';
			i++;
			continue;
		}
		if (raw[i] == ';' && i > 0 && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
			break;
		}
		value += raw[i];
	}
	return trim(value);
}

/* Parses one non-comment line into sections; 0, or -1 with *reason set. */
static int ini_parse_line(const std::string &text, int lineno,
	std::vector<ozra_host::IniSection> &sections, std::string *reason)
{
	size_t eq;
	std::string key;

	if (text.front() == '[') {
		size_t close = text.find(']');
		std::string rest;

		if (close == std::string::npos) {
			*reason = "section header without closing ']'";
			return -1;
		}
		rest = trim(text.substr(close + 1));
		if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
			*reason = "unexpected text after the section header: '" + rest + "'";
			return -1;
		}
		ozra_host::IniSection section;
		section.name = trim(text.substr(1, close - 1));
		section.line = lineno;
		if (section.name.empty()) {
			*reason = "empty section name";
			return -1;
		}
		sections.push_back(std::move(section));
		return 0;
	}

	eq = text.find('=');
	if (eq == std::string::npos) {
		*reason = "expected 'key = value' or '[section]'";
		return -1;
	}
	key = trim(text.substr(0, eq));
	if (key.empty()) {
		*reason = "setting without a key";
		return -1;
	}
	if (sections.empty()) {
		*reason = "setting '" + key + "' before the first section";
		return -1;
	}
	sections.back().settings.emplace_back(key, ini_value(text.substr(eq + 1)));
	return 0;
}

namespace ozra_host {

int read_ini(const std::string &path, std::vector<IniSection> &sections, std::string *error)
{
	std::ifstream in(path, std::ios::binary);
	std::string line;
	int lineno = 0;

	if (!in) {
		return ini_fail(path, 0, "cannot open file", error);
	}

	while (std::getline(in, line)) {
		std::string reason;
		std::string text;

		lineno++;
		if (line.size() > ini_max_line) {
			return ini_fail(path, lineno, "line too long", error);
		}
		if (line.find('\0') != std::string::npos) {
			return ini_fail(path, lineno, "NUL byte in line", error);
		}
		if (!line.empty() && line.back() == '\r') {
			line.pop_back();
		}
		if (lineno == 1 && line.compare(0, utf8_bom.size(), utf8_bom) == 0) {
			line.erase(0, utf8_bom.size()); /* editors on some systems start a file with one */
		}
		text = trim(line);
		if (text.empty() || text.front() == ';' || text.front() == '#') {
			continue;
		}
		if (ini_parse_line(text, lineno, sections, &reason) != 0) {
			return ini_fail(path, lineno, reason, error);
		}
	}
	if (in.bad()) {
		return ini_fail(path, lineno, "read error", error);
	}
	return 0;
}

} // namespace ozra_host
