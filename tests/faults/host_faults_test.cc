/*
 * The host library when its program ends in ways a test or a crash handler
 * might take: the program exits while plug-ins are still loaded (no
 * unload_all_modules), so the plug-ins' unload-time destructors run during
 * the process's exit. The child process must exit cleanly; under make check
 * a use of the host's registries after their destruction is an ASan report
 * that ends the child with an error.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "fault_util.h"

namespace {

TEST(HostFaults, ProgramExitsWithPluginsStillLoaded)
{
	pid_t pid = fork();
	int status = 0;

	ASSERT_GE(pid, 0);
	if (pid == 0) {
		/* The test environment loaded radwatch and clipfeed; exit without unloading them. */
		exit(0);
	}
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status)) << "the program died at exit, signal " << WTERMSIG(status);
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
