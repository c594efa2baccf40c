/*
 * What every tool's command line shares with ozra-host's: long flags are
 * given whole ("--name VALUE" or "--name=VALUE"), an abbreviation is
 * refused with the flags it could mean (a script's abbreviation would
 * change meaning when a flag is added), -h is --help, and --version prints
 * "<program> <version>".
 *
 * check_whole_flags() looks at the command line before getopt_long(),
 * which would otherwise take any unambiguous prefix of a flag.
 */
#pragma once

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ozra_tool {

/* Prints "<program> <version>" for --version. */
inline void print_version(const char *program)
{
	printf("%s %s\n", program, OZRA_VERSION);
}

/* The flag of `options` named `name` exactly, or nullptr. */
inline const option *find_whole_flag(const option *options, std::string_view name)
{
	for (const option *o = options; o->name != nullptr; o++) {
		if (name == o->name) {
			return o;
		}
	}
	return nullptr;
}

/* The text with control bytes and DEL shown as \xNN, so that a message never carries them. */
inline std::string printable_flag(std::string_view text)
{
	std::string out;
	char hex[8];

	for (unsigned char c : text) {
		if (c < 0x20 || c == 0x7f) {
			snprintf(hex, sizeof(hex), "\\x%02x", c);
			out += hex;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

/* "unknown flag '--x'", naming the flag it begins, or "ambiguous flag" with the flags it begins. */
inline std::string unknown_flag_message(const option *options, std::string_view given)
{
	std::string_view stem = given.substr(2);
	std::vector<std::string> names;
	std::string text;

	for (const option *o = options; o->name != nullptr && !stem.empty(); o++) {
		if (std::string_view(o->name).substr(0, stem.size()) == stem) {
			names.push_back(std::string("--") + o->name);
		}
	}
	if (names.empty()) {
		return "unknown flag '" + printable_flag(given) + "'";
	}
	if (names.size() == 1) {
		return "unknown flag '" + printable_flag(given) + "' (flags are given whole: did you mean " + names[0] + "?)";
	}
	text = "ambiguous flag '" + printable_flag(given) + "': ";
	for (size_t i = 0; i < names.size(); i++) {
		text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
	}
	return text + " (flags are given whole)";
}

/*
 * 0 when every long flag on the command line is one of `options` given
 * whole; otherwise says which flag is unknown or abbreviated on standard
 * error and returns 2 (bad usage).
 */
inline int check_whole_flags(const char *program, int argc, char **argv, const option *options)
{
	for (int i = 1; i < argc; i++) {
		std::string_view arg = argv[i];
		size_t eq = arg.find('=');
		const option *flag;

		if (arg == "--") {
			return 0;
		}
		if (arg.size() <= 2 || arg.substr(0, 2) != "--") {
			continue;
		}
		flag = find_whole_flag(options, arg.substr(2, eq == std::string_view::npos ? arg.npos : eq - 2));
		if (flag == nullptr) {
			fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program,
				unknown_flag_message(options, arg.substr(0, eq)).c_str(), program);
			return 2;
		}
		if (flag->has_arg == required_argument && eq == std::string_view::npos) {
			i++;  /* its value, whatever it looks like */
		}
	}
	return 0;
}

} // namespace ozra_tool
