/*
 * The fixture of the suites that drive the radar plug-in through the host: the plug-in (the test
 * program's RADWATCH_SO) is loaded once, before a suite's first test, and every module is
 * unloaded after its last.
 */
#ifndef OZRA_TESTS_RADWATCH_LOADED_H
#define OZRA_TESTS_RADWATCH_LOADED_H

#include <string>

#include <gtest/gtest.h>

#include "host_api.h"

class RadwatchLoaded : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		std::string error;
		ASSERT_EQ(ozra_host::load_module(RADWATCH_SO, &error), 0) << error;
	}
	static void TearDownTestSuite() { ozra_host::unload_all_modules(); }
};

#endif
