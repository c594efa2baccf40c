/*
 * The fixture of the suites that run a program on files of their own: each test gets a fresh
 * folder under /tmp (made by mkdtemp, named after the suite's prefix), removed with everything
 * in it when the test ends. A suite that sets up more calls this SetUp first and returns when
 * it failed, and calls this TearDown last.
 */
#ifndef OZRA_TESTS_TEMP_FOLDER_H
#define OZRA_TESTS_TEMP_FOLDER_H

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace ozra_test {

class TempFolderTest : public ::testing::Test {
protected:
	/* The folder is /tmp/PREFIX-XXXXXX. */
	explicit TempFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

	void SetUp() override
	{
		std::string pattern = "/tmp/" + prefix_ + "-XXXXXX";

		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		dir_ = pattern;
	}

	void TearDown() override
	{
		if (!dir_.empty()) {
			std::filesystem::remove_all(dir_);
		}
	}

	/* Writes text to the file name of the folder; the file's path. */
	std::string write_file(const std::string &name, const std::string &text) const
	{
		std::string path = (dir_ / name).string();

		std::ofstream(path) << text;
		return path;
	}

	std::filesystem::path dir_;

private:
	std::string prefix_;
};

} // namespace ozra_test

#endif
