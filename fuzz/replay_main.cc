/*
 * Stand-in for libFuzzer's driver in the ordinary (g++) build trees: runs a
 * fuzz target once on every file named on the command line, and on every
 * file of every folder named there, in name order. ctest runs each target
 * this way over its committed corpus, so the seeds and the regression inputs
 * of fuzz/corpus/ replay under make test and under the sanitizers of make
 * check without libFuzzer.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

static int replay_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);

	if (!in) {
		fprintf(stderr, "replay: cannot read %s\n", path.c_str());
		return -1;
	}

	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	/* A copy of exactly the input's size, as libFuzzer hands it over: reads past it are caught. */
	std::vector<uint8_t> input(bytes.begin(), bytes.end());
	LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
	return 0;
}

int main(int argc, char **argv)
{
	std::vector<fs::path> files;
	int runs = 0;

	if (LLVMFuzzerInitialize != nullptr) {
		LLVMFuzzerInitialize(&argc, &argv);
	}

	for (int i = 1; i < argc; i++) {
		fs::path arg(argv[i]);
		std::error_code ec;

		if (fs::is_directory(arg, ec)) {
			for (const auto &entry : fs::directory_iterator(arg)) {
				if (entry.is_regular_file()) {
					files.push_back(entry.path());
				}
			}
		} else {
			files.push_back(arg);
		}
	}
	std::sort(files.begin(), files.end());

	for (const auto &f : files) {
		if (replay_file(f) != 0) {
			return 1;
		}
		runs++;
	}

	printf("replay: %d input(s) ran\n", runs);
	return runs > 0 ? 0 : 1;
}
